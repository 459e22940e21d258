"""Workload digits_epoch: one epoch of the digits demo's training."""

from __future__ import annotations

import gc

import common
import trainer
from common import Config, Log, Results, Row
from report import check_row, figure_row


def run_digits_epoch(config: Config, log: Log) -> Results:
    """Per repeat, one epoch of the digits demo's training from the same
    initial weights (bench/trainer.py digits_epoch), the first `batches`
    batches of it if that is not None: the seconds of the epoch, of every
    batch, and the losses, which must be the same in every repeat."""
    from tovelix import digits

    batches, repeats = config["batches"], config["repeats"]
    images, labels = trainer.digits_training_set()
    per_epoch = -(-len(images) // digits.DEFAULT_BATCH)
    count = per_epoch if batches is None else min(batches, per_epoch)
    log(
        f"digits_epoch: MLP(64, {digits.SIZES}), {count} batches of {digits.DEFAULT_BATCH} "
        f"of {len(images)} pictures, {repeats} repeats"
    )
    trainer.digits_epoch(images, labels, config["warmup"])  # untimed
    seconds: list[float] = []
    batch_ms: list[float] = []
    losses: list[list[float]] = []
    for r in range(repeats):
        gc.collect()
        one = trainer.digits_epoch(images, labels, batches, clock=common.clock())
        seconds.append(one["seconds"])
        batch_ms.extend(t * 1e3 for t in one["batch_seconds"])
        losses.append(one["losses"])
        log(f"  digits_epoch repeat {r + 1}/{repeats}")
    return {
        "network": f"MLP(64, {digits.SIZES})",
        "optimizer": f"tovelix.optim.Adam, lr {digits.DEFAULT_LR}",
        "pictures": len(images),
        "batch_size": digits.DEFAULT_BATCH,
        "batches": count,
        "seed": trainer.SEED,
        "seconds_per_epoch": seconds,
        "ms_per_batch": batch_ms,
        "losses": losses[0],
        "loss_last": losses[0][-1],
        "repeats_agree": all(run == losses[0] for run in losses),
    }


def summarise_digits_epoch(results: Results) -> list[Row]:
    batches = results["batches"]
    rows = [
        figure_row(
            f"digits_epoch, {batches} batches of {results['batch_size']}",
            "s/epoch",
            results["seconds_per_epoch"],
        ),
        figure_row(
            "digits_epoch, one batch (every batch of every repeat)",
            "ms/batch",
            results["ms_per_batch"],
        ),
    ]
    if not results["repeats_agree"]:
        rows.append(check_row("digits_epoch, losses of every repeat", "identical", False))
    return rows
