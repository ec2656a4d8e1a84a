"""Rules over a Parquet file, batch by batch, in bounded memory.

Writes a small Parquet file of orders, reads it back as a stream of record
batches, runs the pricing rules over each row with evaluate_arrow, and writes
the results (with the error column) to a second Parquet file as the result's
stream is read. Needs pyarrow.
"""

import tempfile
from pathlib import Path

import pyarrow as pa
import pyarrow.parquet as pq

from tavexec import Expr, Statement, Tav

ident, lit = Expr.ident, Expr.literal

# total = price * qty; 10% off from 100 on; "bulk" from 10 items on.
rules = [
    Statement.let("total", Expr.binary_op(ident("price"), "*", ident("qty"))),
    Statement.if_(
        Expr.less_than(ident("total"), lit(100.0)),
        [Statement.let("pay", ident("total"))],
        [Statement.let("pay", Expr.binary_op(ident("total"), "*", lit(0.9)))],
    ),
    Statement.let("bulk", Expr.not_(Expr.less_than(ident("qty"), lit(10)))),
]
prepared = Tav().prepare(rules, ["pay", "bulk"])

with tempfile.TemporaryDirectory() as folder:
    orders_file = Path(folder) / "orders.parquet"
    results_file = Path(folder) / "results.parquet"
    orders = pa.table({
        "order": [f"A-{i}" for i in range(1, 7)],
        "price": [12.5, 40.0, None, 3.0, 99.0, 7.25],
        "qty": [2, 3, 1, 40, 1, 12],
    })
    pq.write_table(orders, orders_file, row_group_size=2)  # three row groups

    # Read back batch by batch: the rules run as the result's stream is read.
    source = pq.ParquetFile(orders_file)
    batches = source.iter_batches(batch_size=2, columns=["price", "qty"])
    stream = pa.RecordBatchReader.from_batches(source.schema_arrow.remove(0), batches)
    # The columns' types come from the first batch's values (float64 and
    # bool); a later value of another kind would fault its row.
    results = prepared.evaluate_arrow(stream)
    reader = pa.RecordBatchReader.from_stream(results)
    with pq.ParquetWriter(results_file, reader.schema) as writer:
        for batch in reader:
            writer.write_batch(batch)

    written = pq.read_table(results_file)
    print(written.schema.names)
    for order, row in zip(orders.column("order").to_pylist(), written.to_pylist()):
        if row["error"] is None:
            print(f"{order}: pay {row['pay']:.2f}, bulk {row['bulk']}")
        else:
            print(f"{order}: {row['error']}")
