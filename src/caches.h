// caches.h: the module's own caches, each with its key, its owner, when it is
// cleared and what guards it, and the one hashing of addresses they share.
//
// Every cache below is guarded by the interpreter lock (gil.h): no lookup or
// fill runs Python code, so no thread gives the lock up inside one. Keys held
// as strong references keep their addresses from being reused while cached.
//
// - Record keys (records.h, KeyCache): key, an exact str or int object
//   (held); value, its slot in the record runner's frames (none for a name
//   the program does not use); owner, one prepared program's state; cleared
//   when the program is freed. Placed by address_hash, with a per-position
//   inline cache in front.
// - Str to identifier (convert.cpp, g_str_to_identifier): key, an exact str
//   (held); value, its identifier; owner, the process; never cleared (a slot
//   is overwritten). Placed by the str's own hash.
// - Str values (convert.h, detail::g_str_values): key, an exact str (held);
//   value, the shared String made from it; owner, the process; never cleared
//   (two ways a set, the older one overwritten). Placed by address_slot.
// - Text to value (convert.cpp, g_str_value_of_text): key, the address of a
//   kept String's text; value, the slot of g_str_values that may hold it
//   (checked on use); owner, the process. Placed by address_hash.
// - Name to entry (interp.cpp, NameToEntry): key, an exact str name (held);
//   value, its entry's index and the last Number read there with the object
//   made for it; owner, one interpreter; cleared when the interpreter is
//   freed. Placed by the str's own hash.
// - Shared parts (convert.cpp, SharedParts): key, an exact list or tuple met
//   in one conversion (not held); value, the value made for it; owner, the
//   outermost conversion on a thread; valid only while its epoch is current
//   (any Python code the conversion may run moves it) and dropped when that
//   conversion ends.
// - The trees' slot hints (tav/tree.h): an inline cache per node of the
//   table's serial number and the entry's index, checked against the entry's
//   name before use; owner, the node. The record runner (tav/runner.h) keeps
//   one per slot of its walker's scopes and one per result, of the same
//   kind. The flat form's outer entries (tav/flat.h): values a frame read
//   from the outer machine, each an inline cache checked against the
//   machine's version counter; owner, the frame; let go at the end of each
//   call (forget_outer).
#pragma once

#include <cstdint>

namespace tavexec::detail {

// A hash of an address whose top bits depend on all of its bits. Objects made
// one after another lie a fixed stride apart, and a single multiplication
// maps such a run to a few places that repeat (every third one alike, for a
// stride of 48 bytes): a table of them would hold some in one place. Two
// rounds of multiplying and folding spread them as if at random.
inline std::uint64_t address_hash(const void* address) noexcept {
  std::uint64_t h = reinterpret_cast<std::uintptr_t>(address);
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ull;
  return h ^ (h >> 33);
}

}  // namespace tavexec::detail
