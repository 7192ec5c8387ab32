"""The host's built-in sum() of floats written out, in both of the orders the
supported Pythons take: plain up to 3.11, compensated from 3.12 on. Tests
of a module that adds as sum() does use them to hold inputs where the two
orders part, so that the module is seen to follow the host on each Python."""

import math


def plain_sum(values):
    """sum() of floats up to Python 3.11: one addition after another."""
    total = 0.0
    for value in values:
        total += value
    return total


def compensated_sum(values):
    """sum() of floats from Python 3.12 on: Neumaier's compensation, added at
    the end unless it is zero or not finite."""
    total = compensation = 0.0
    for value in values:
        step = total + value
        if abs(total) >= abs(value):
            compensation += (total - step) + value
        else:
            compensation += (value - step) + total
        total = step
    return total + compensation if compensation and math.isfinite(compensation) else total


def orders_part(formula):
    """Whether `formula(sum_function)` answers differently with the two orders."""
    return formula(plain_sum) != formula(compensated_sum)
