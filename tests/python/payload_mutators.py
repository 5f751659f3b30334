"""Changes of a configuration and its "_cuda_payload", for the tests of
refused payloads. Each returns change(config, payload=None), which edits the
configuration in place; payload is its "_cuda_payload" (looked up when not
given)."""

import numpy as np


def _payload(config, payload):
    return config["_cuda_payload"] if payload is None else payload


def edited(make, change, **kwargs):
    """make(**kwargs) with change applied."""
    config = make(**kwargs)
    change(config, config["_cuda_payload"])
    return config


def set_config(key, value):
    def change(config, payload=None):
        config[key] = value
    return change


def replace_payload(value):
    def change(config, payload=None):
        config["_cuda_payload"] = value
    return change


def set_payload(key, value):
    def change(config, payload=None):
        _payload(config, payload)[key] = value
    return change


def drop_payload(key):
    def change(config, payload=None):
        del _payload(config, payload)[key]
    return change


def edit(key, function):
    """The entry becomes function(list of its items)."""
    def change(config, payload=None):
        payload = _payload(config, payload)
        payload[key] = function(list(payload[key]))
    return change


def append(key, value):
    return edit(key, lambda items: items + [value])


def replace_at(key, index, value):
    """A list copy of the entry with item `index` replaced."""
    def function(items):
        items[index] = value
        return items
    return edit(key, function)


def set_item(key, index, value):
    """Item `index` of the entry itself replaced."""
    def change(config, payload=None):
        _payload(config, payload)[key][index] = value
    return change


def shorten(key, count):
    """The entry's first `count` items, as an array."""
    def change(config, payload=None):
        payload = _payload(config, payload)
        payload[key] = np.asarray(payload[key])[:count]
    return change


def chain(*steps):
    """The steps in turn (a step may also be a function of the configuration
    alone, when no payload is passed)."""
    def change(config, payload=None):
        for step in steps:
            step(config) if payload is None else step(config, payload)
    return change
