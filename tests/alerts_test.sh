#!/bin/sh
# The Prometheus alerts in packaging/prometheus/: the rules file as Prometheus would load it,
# then promtool's unit tests of what each alert fires on and what it says.
#
# usage: alerts_test.sh SOURCE_DIR
set -eu

rules="$1/packaging/prometheus"
if ! command -v promtool >/dev/null 2>&1; then
  echo "SKIPPED: promtool not found (Debian package prometheus, see scripts/install-deps)"
  exit 77
fi
promtool check rules "$rules/alerts.yml"
promtool test rules "$rules/alerts_test.yml"
