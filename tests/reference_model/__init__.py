"""reference_model: Tav's rules written plainly in Python, shared by the tests and the benchmarks.

`nodes` holds the language's nodes as dataclasses and a tree-walking
interpreter of them that follows Tav's rules and faults exactly: the property
tests check random programs against it, and the benchmarks check every
system's results against it before timing. `programs` makes the benchmark
programs from those nodes and turns them into each system's form.

Both directories reach it by putting tests/ on the import path: pytest through
`pythonpath` in pyproject.toml, the benchmark scripts themselves at start-up.
"""
