#!/usr/bin/env bash
# `make sanitize`: builds the extension modules with AddressSanitizer and UndefinedBehaviorSanitizer
# into a copy of the package under the sanitize build folder (the normal build and src/ stay
# untouched) and runs the test suite against that copy with both runtimes preloaded.
# Any sanitizer report fails the run, also one printed during a test that passes.
set -euo pipefail
cd "$(dirname "$0")/.."
PYTHON="${PYTHON:-/usr/bin/python3}"
JOBS="${JOBS:-$(nproc)}"
DIR="${SANITIZE_DIR:-build-sanitize}"
mkdir -p "$DIR"
DIR="$(cd "$DIR" && pwd)"
PKG="$DIR/package"
LOGS="$DIR/reports"

# The plain-Python layer, copied afresh; the sanitized modules are built beside it.
mkdir -p "$PKG/ondrel_quilor"
find "$PKG/ondrel_quilor" -type f ! -name '*.so' -delete
tar -C src --exclude='*.so' --exclude=__pycache__ -cf - ondrel_quilor | tar -C "$PKG" -xf -

if [ ! -f "$DIR/build.ninja" ]; then
  cmake -S . -B "$DIR" -G Ninja -DCMAKE_BUILD_TYPE=Sanitize -DPython_EXECUTABLE="$PYTHON" \
    -DONDREL_PACKAGE_DIR="$PKG/ondrel_quilor"
fi
cmake --build "$DIR" -j "$JOBS"

preload=""
for runtime in libasan.so libubsan.so; do
  lib="$(gcc -print-file-name="$runtime")"
  [ -f "$lib" ] || { echo "sanitize: gcc has no $runtime" >&2; exit 1; }
  preload="$preload${preload:+:}$lib"
done
rm -rf "$LOGS"
mkdir -p "$LOGS"
export LD_PRELOAD="$preload" PYTHONMALLOC=malloc PYTHONPATH="$PKG"
export ASAN_OPTIONS="detect_leaks=0:allocator_may_return_null=1:log_path=$LOGS/asan"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$LOGS/ubsan"

# The tests must meet the sanitized modules, not the ones in src/.
where="$("$PYTHON" -c 'import ondrel_quilor.losses.centernet_losses as m; print(m.__file__)')"
case "$where" in
  "$PKG"/*) ;;
  *) echo "sanitize: the tests would import $where instead of the sanitized copy" >&2; exit 1 ;;
esac

# --capture=sys: a report written during a passing test is not swallowed with its output.
# The packaging test builds a fresh unsanitized copy of its own, so it is left out here.
set +e
"$PYTHON" -m pytest -q -c pytest.ini -p no:cacheprovider --capture=sys -o pythonpath="$PKG" \
  --ignore=tests/test_packaging.py ${PYTEST_ARGS:-}
rc=$?
set -e
if [ -n "$(ls -A "$LOGS")" ]; then
  echo "sanitize: sanitizer reports:" >&2
  cat "$LOGS"/* >&2
  exit 1
fi
exit $rc
