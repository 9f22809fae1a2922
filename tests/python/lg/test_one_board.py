# Run by test_labgrid.py as `pytest --lg-env one-board.yaml`.


def test_the_driver_adds(target):
    assert target.get_driver("BrenvoDriver").add(2, 3) == 5


def test_the_driver_switches_leds_and_gives_the_version(target):
    driver = target.get_driver("BrenvoDriver")
    driver.led("red")
    driver.led("off")
    assert driver.version() == "1.0.0.0"
