"""The fault campaign: the demo once per fault of the declared set (campaign.py),
each judged against the firmware's rules. One test case per fault; the JUnit
report carries each case's outcome as properties, which `campaign.py table`
turns into the campaign's table.

VBOARD_CAMPAIGN=full runs the whole set (scripts/campaign.sh); otherwise a
small one, one fault of each kind. With VBOARD_COVERAGE_DIR set, every run
leaves its coverage tracefile there.
"""
import os

import pytest

import campaign
from conftest import DEMO, FIRMWARE

FULL = os.environ.get("VBOARD_CAMPAIGN", "small") == "full"
BASE = campaign.baseline(FIRMWARE, DEMO)
FAULTS = campaign.faults(BASE, full=FULL)


@pytest.mark.parametrize("fault", FAULTS, ids=[f.name for f in FAULTS])
def test_fault(fault, record_property):
    outcome = campaign.run(fault, FIRMWARE, DEMO, BASE)
    record_property("fault", fault.name)
    record_property("verdict", outcome.verdict)
    record_property("ended", outcome.ended)
    record_property("expected", outcome.expected)
    record_property("detail", outcome.detail)
    assert not outcome.problems, f"{fault.name}: {outcome.ended}; {outcome.detail}"
