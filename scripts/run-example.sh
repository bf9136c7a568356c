#!/usr/bin/env bash
# Installs what is missing, builds, and runs the library's demonstration.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
install_missing
configure_and_build "$ROOT/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
"$ROOT/build/examples/sim_demo"
