"""One row of a benchmark table: a workload, ours and its yardstick, their
ratio and whether it meets the target."""

from __future__ import annotations

from dataclasses import dataclass, field


@dataclass
class Row:
    """`ratio` is yardstick / ours (higher is better for ours), or, where
    `lower_is_better`, ours / yardstick; the target bounds it accordingly."""
    workload: str
    ours: dict | None
    ref: dict | None
    ref_label: str
    target: float | None
    target_text: str
    note: str = ""
    lower_is_better = False

    @property
    def ratio(self) -> float | None:
        if not (self.ours and self.ref and self.ours["median"] and self.ref["median"]):
            return None
        if self.lower_is_better:
            return self.ours["median"] / self.ref["median"]
        return self.ref["median"] / self.ours["median"]

    def meets(self, ratio: float) -> bool:
        return ratio <= self.target if self.lower_is_better else ratio >= self.target

    @property
    def met(self) -> str:
        if self.target is None:
            return "-"
        if self.ratio is None:
            return "n/a"
        return "yes" if self.meets(self.ratio) else "NO"

    @property
    def ratio_text(self) -> str:
        """The ratio with two decimals, or as many more as it takes for the
        printed figure to give the verdict itself: 0.5004 against a limit of
        0.5 prints as 0.5004x, never as 0.50x beside a NO."""
        if self.ratio is None:
            return "n/a"
        decimals = 2
        if self.target is not None:
            verdict = self.meets(self.ratio)
            while decimals < 17 and self.meets(float(f"{self.ratio:.{decimals}f}")) != verdict:
                decimals += 1
        return f"{self.ratio:.{decimals}f}x"

    def to_json(self) -> dict:
        return {"workload": self.workload, "ours": self.ours, "reference": self.ref, "reference_label": self.ref_label,
                "ratio": self.ratio, "target_ratio": self.target, "target": self.target_text, "met": self.met,
                "note": self.note}


@dataclass
class FloorRow(Row):
    """A per-request row: this build against the floor (or the landed
    build, for the import), lower is better, with the system calls per
    call of both."""
    target_text: str = ""
    syscalls: tuple[float | None, float | None] = (None, None)
    syscall_detail: dict = field(default_factory=dict)
    lower_is_better = True

    def to_json(self) -> dict:
        return super().to_json() | {"syscalls_per_call": {"ours": self.syscalls[0], "reference": self.syscalls[1]},
                                    "syscalls_by_name": self.syscall_detail}
