#!/usr/bin/env bash
# Builds the Debian packages orvexa-agent and orvexa-devtools with debhelper
# (debian/rules), from a build folder that persists between runs.
#   scripts/build-deb.sh [BUILD_DIR [OUT_DIR [VERSION | next]]]
# BUILD_DIR defaults to build-deb, OUT_DIR to BUILD_DIR/packages (emptied of
# earlier packages first), VERSION to the first entry of debian/changelog;
# "next" is that version with the build number one higher (the later build
# an upgrade test installs), "next+N" with it N higher. Prints the paths of
# the packages made.
set -euo pipefail

cd "$(dirname "$0")/.."
build_dir=${1:-build-deb}
out_dir=${2:-$build_dir/packages}
version=${3:-}
case "$version" in
  next | next+[1-9]*)
    step=1
    [ "$version" = next ] || step=${version#next+}
    current=$(dpkg-parsechangelog -S Version)
    build=${current##*-}
    version=${current%-*}-$(printf "%0${#build}d" $((10#$build + step)))
    ;;
esac

# A clear message for a missing build dependency, before any compiling.
dpkg-checkbuilddeps

export ORVEXA_DEB_BUILD_DIR=$build_dir ORVEXA_DEB_OUT_DIR=$out_dir ORVEXA_AGENT_VERSION=$version
export DEB_BUILD_OPTIONS="parallel=$(nproc) ${DEB_BUILD_OPTIONS:-}"
mkdir -p "$build_dir" "$out_dir"
rm -f "$out_dir"/orvexa-*.deb
log=$build_dir/debhelper.log
echo "build-deb: building in $build_dir (log: $log)"
# Rules-Requires-Root: no; dh_builddeb gives the files to root itself. The
# clean first: dh skips the steps its logs say were done.
if ! { debian/rules clean && debian/rules binary; } >"$log" 2>&1; then
  tail -n 40 "$log" >&2
  echo "build-deb: failed; the whole log is $log" >&2
  exit 1
fi
made_version=$(cat "$build_dir/agent-version")
ls "$out_dir"/orvexa-agent_"$made_version"_*.deb "$out_dir"/orvexa-devtools_"$made_version"_*.deb
