"""The "http" marker of the suites that download over HTTP: a build without
libcurl (UPDATE_HTTP=OFF, which ctest passes on) refuses the cloud transfer,
so its HTTP cases have nothing to download with and are skipped."""

import os

import pytest


def built_without_http():
    return os.environ.get("UPDATE_HTTP") == "OFF"


def register(config):
    config.addinivalue_line("markers", "http: downloads over HTTP (skipped in a build without it)")


def skip_without_http(items):
    if not built_without_http():
        return
    skip = pytest.mark.skip(reason="built without HTTP (UPDATE_HTTP=OFF)")
    for item in items:
        if "http" in item.keywords:
            item.add_marker(skip)
