#!/usr/bin/env python3
"""Reads a Prometheus text exposition on stdin with Prometheus' own parser (python3-prometheus-client)
and prints its families and samples as one JSON document; a text the parser refuses exits non-zero."""
import json
import sys

from prometheus_client.parser import text_string_to_metric_families

families = {}
samples = []
for family in text_string_to_metric_families(sys.stdin.read()):
    families[family.name] = family.type
    for sample in family.samples:
        samples.append({"name": sample.name, "labels": sample.labels, "value": sample.value})
json.dump({"families": families, "samples": samples}, sys.stdout)
