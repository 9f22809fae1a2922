# Run by test_labgrid.py as `pytest --lg-env two-boards.yaml`, with
# brenvo-board serving two boards on LG_BRENVO_PORT.

import brenvo
import pytest


def test_each_driver_drives_its_own_board(target):
    first = target.get_driver("BrenvoDriver", name="first")
    second = target.get_driver("BrenvoDriver", name="second")
    assert first.add(2, 3) == 5
    assert second.add(20, 30) == 50
    first.led("red")
    second.led("green")


def test_an_active_driver_holds_its_board(target):
    target.get_driver("BrenvoDriver", name="first")
    with pytest.raises(brenvo.HeldByClient):
        brenvo.Board(setting=target.get_resource("BrenvoBoard", name="first").url.rpartition("/")[0],
                     index=0).add(1, 1)
