#!/usr/bin/env bash
# Installs what is missing, builds, and runs the example program iokitext-tool: on this
# machine's USB devices when it has any, otherwise (or with --emulate) on emulated devices.
#
# On real devices it only lists and describes them, unless IOKITEXT_VID and IOKITEXT_PID name
# the device to talk to; IOKITEXT_REQUEST (hex, default "01") is then the request it sends.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
install_missing
unset LIBUSB_DEBUG
BUILD=$ROOT/build
# The tool needs the shared library over libusb, and the emulation comes with the tests.
configure_and_build "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DIOKITEXT_LIBUSB=ON -DIOKITEXT_TESTS=ON

TOOL=$BUILD/examples/iokitext-tool
EMULATION=$BUILD/tests/shipped/libiokitext_emulation.so

# Shows one command and its outcome; a failing command does not end the walk.
step() {
    local shown="" arg
    for arg in "$@"; do
        [[ $arg == *" "* ]] && arg="\"$arg\""
        shown+=" $arg"
    done
    echo
    echo "\$ iokitext-tool$shown"
    local rc=0
    "$TOOL" "$@" || rc=$?
    echo "(exit code $rc)"
}

[ -x "$TOOL" ] || { echo "the build made no $TOOL"; exit 1; }

emulate=false
[ "${1:-}" = "--emulate" ] && emulate=true
if ! $emulate && { [ ! -d /dev/bus/usb ] || ! "$TOOL" list 0 0 >/dev/null 2>&1; }; then
    echo "No USB devices on this machine."
    emulate=true
fi

if $emulate; then
    [ -f "$EMULATION" ] || { echo "no emulation library at $EMULATION (umockdev missing?)"; exit 1; }
    echo "Running on emulated devices, made inside each run of the tool:"
    echo "  an echo device (vendor 0x04d8, product 0x00ab) that sends back what it receives,"
    echo "  and a silent one (vendor 0x04d8, product 0x0002) that never answers."
    export LD_PRELOAD="libumockdev-preload.so.0 $EMULATION"
    export IOKITEXT_EMULATE="echo:0x04d8:0x00ab,silent:0x04d8:0x0002"
    step list 0 0
    step list 0x4d8 0xab
    step exchange 0x4d8 0xab --hex "68 65 6c 6c 6f 2c 20 64 65 76 69 63 65"
    step exchange 0x4d8 0xab --hex "00 11 22 33 44 55 66 77" --size 4
    block=$(mktemp)
    head -c 3000 /dev/urandom >"$block"
    step send 0x4d8 0xab --file "$block"
    rm -f "$block"
    step send 0x4d8 0x0002 --hex "de ad be ef"
    step exchange 0x4d8 0x0002 --hex "01"
    step list 0x1234 0x5678
    exit 0
fi

echo "USB devices on this machine:"
step list 0 0
if [ -n "${IOKITEXT_VID:-}" ] && [ -n "${IOKITEXT_PID:-}" ]; then
    step list "$IOKITEXT_VID" "$IOKITEXT_PID"
    step exchange "$IOKITEXT_VID" "$IOKITEXT_PID" --hex "${IOKITEXT_REQUEST:-01}"
else
    echo
    echo "Set IOKITEXT_VID and IOKITEXT_PID to exchange a request with one of them."
fi
