// blocks.h: node objects, what Expr and Statement share: the heap block that
// holds such an object together with its node (the node's shared cell), the
// allocator of those blocks and the cache of freed ones, and the making and
// releasing of an object in its block.
#pragma once

#include <Python.h>

#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>

#include "classes.h"
#include "gil.h"

namespace tavexec {

// An Expr or Statement object and its node share one heap block, the node's
// shared cell: one allocation per builder call. The object's link holds the
// block; the block is freed when its last link goes, which is after the
// object is gone when other trees still use the node. The object part is raw
// storage, built and destroyed by the object's own code (new_node_object and
// the dealloc slot); the block's destructor destroys the node only.
template <class Object, class Node>
struct NodeBlock {
  alignas(Object) unsigned char object[sizeof(Object)];
  Node node;
  // The node is built in place from the prvalue `make()` returns.
  template <class Make>
  explicit NodeBlock(Make& make) : node(make()) {}
};

// Freed node blocks kept for reuse, at most this many of each size: a tree
// built again after one was dropped takes its blocks from here.
inline constexpr std::size_t kMaxCachedBlocks = 1024;

// The cache of freed blocks of one size: a list through the blocks
// themselves, used only under the interpreter lock.
template <std::size_t Size>
class BlockCache {
 public:
  static void* take() noexcept {
    Free* f = head_;
    if (f != nullptr) {
      head_ = f->next;
      --count_;
    }
    return f;
  }
  static bool put(void* p) noexcept {
    if (count_ >= kMaxCachedBlocks) return false;
    head_ = new (p) Free{head_};
    ++count_;
    return true;
  }

 private:
  struct Free {
    Free* next;
  };
  static_assert(Size >= sizeof(Free));
  static inline Free* head_ = nullptr;
  static inline std::size_t count_ = 0;
};

// The allocator of node blocks: the cache above, else the host's
// small-object allocator, faster than malloc at this size. Its memory is
// returned under the interpreter lock; a block whose last link goes without
// it is queued (gil.h).
template <class T>
struct BlockAllocator {
  using value_type = T;
  BlockAllocator() noexcept = default;
  template <class U>
  BlockAllocator(const BlockAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) {
    static_assert(alignof(T) <= 16, "the host's allocator aligns to 16 bytes");
    if (n == 1 && lock_held_here()) {
      if (void* p = BlockCache<sizeof(T)>::take()) return static_cast<T*>(p);
    }
    if (n > PY_SSIZE_T_MAX / sizeof(T)) throw std::bad_alloc();
    void* p = PyObject_Malloc(n * sizeof(T));
    if (p == nullptr) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (n == 1 && lock_held_here() && BlockCache<sizeof(T)>::put(p)) return;
    release_object_memory(p);
  }
  friend bool operator==(BlockAllocator, BlockAllocator) noexcept { return true; }
};

// A new Python object of class `id` holding the node `make()` builds, made
// in the node's block. Object is ExprObject or StatementObject: a Python
// object head and `node`, the object's link to its node.
template <class Object, class Make>
PyObject* new_node_object(ClassId id, Make&& make) {
  using Node = std::remove_cvref_t<decltype(make())>;
  using Block = NodeBlock<Object, Node>;
  PyTypeObject* tp = class_type(id);
  auto block = std::allocate_shared<Block>(BlockAllocator<Block>(), make);
  const Node* node = &block->node;
  Object* obj = new (block->object) Object;
  obj->node = std::shared_ptr<const Node>(std::move(block), node);
  return PyObject_Init(reinterpret_cast<PyObject*>(obj), tp);
}

// The dealloc slot of an object made by new_node_object: drops the object's
// link to its block, which frees the block (and the object's memory with it)
// when no tree uses the node any more. While other links remain, dropping
// this one is a count decrement that runs no other code: the entry's scope is
// taken only when the node may go with the object. (Should another thread
// drop the last other link meanwhile, the node's releases are queued.)
template <class Object>
void release_node_object(PyObject* self) {
  PyTypeObject* tp = Py_TYPE(self);
  auto* obj = reinterpret_cast<Object*>(self);
  if (obj->node.use_count() > 1) {
    std::destroy_at(obj);
    Py_DECREF(tp);
    return;
  }
  EntryScope entry;
  auto link = std::move(obj->node);
  std::destroy_at(obj);
  Py_DECREF(tp);
}

}  // namespace tavexec
