#!/usr/bin/env bash
# Installs the build into a fresh prefix and checks the installed tree as a user and a driver
# library writer meet it. Every wait and every tool run is bounded; the program started here is
# killed on any way out.
set -euo pipefail

while (($#)); do
    case $1 in
    --cmake) cmake=$2 ;;
    --build) build=$2 ;;
    --work) work=$2 ;;
    --driver-source) driver_source=$2 ;;
    --guide) guide=$2 ;;
    --bindir) bindir=$2 ;;
    --libdir) libdir=$2 ;;
    --library-dir) library_dir=$2 ;;
    --includedir) includedir=$2 ;;
    --datadir) datadir=$2 ;;
    --mandir) mandir=$2 ;;
    --docdir) docdir=$2 ;;
    --license) license=$2 ;;
    *) echo "unknown argument $1" >&2; exit 2 ;;
    esac
    shift 2
done

app_id=org.quorvel.Quorvel
prefix=$work/prefix
failures=0
program_pid=""

fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

stop_program() {
    if [ -n "$program_pid" ]; then
        kill -KILL "$program_pid" 2>/dev/null || true
        wait "$program_pid" 2>/dev/null || true
        program_pid=""
    fi
}
trap stop_program EXIT

rm -rf "$work"
mkdir -p "$work"

echo "== cmake --install into $prefix"
if ! timeout 120 "$cmake" --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1; then
    cat "$work/install.log" >&2
    echo "FAIL: cmake --install" >&2
    exit 1
fi

echo "== installed files"
expected=(
    "$bindir/quorvel"
    "$bindir/quorvel-probe"
    "$library_dir/libquorvel_platform.so"
    "$library_dir/libMIRDAX.so"
    "$includedir/quorvel/mirdax.h"
    "$includedir/quorvel/quorvel_window.h"
    "$includedir/quorvel/quorvel_messages.h"
    "$libdir/pkgconfig/quorvel-driver.pc"
    "$datadir/applications/$app_id.desktop"
    "$datadir/icons/hicolor/32x32/apps/$app_id.png"
    "$datadir/icons/hicolor/48x48/apps/$app_id.png"
    "$datadir/icons/hicolor/scalable/apps/$app_id.svg"
    "$datadir/metainfo/$app_id.metainfo.xml"
    "$mandir/man1/quorvel.1.gz"
    "$mandir/man1/quorvel-probe.1.gz"
    "$docdir/README.md"
    "$docdir/driver-library.md"
    "$docdir/simulated-library.md"
    "$docdir/changelog.gz"
    "$docdir/copyright"
    "$datadir/doc/quorvel-common/changelog.gz"
    "$datadir/doc/quorvel-common/copyright"
    "$datadir/doc/quorvel-probe/changelog.gz"
    "$datadir/doc/quorvel-probe/copyright"
    "$datadir/doc/quorvel-dev/changelog.gz"
    "$datadir/doc/quorvel-dev/copyright"
    "$datadir/doc/quorvel-dev/examples/driver-skeleton/CMakeLists.txt"
    "$datadir/doc/quorvel-dev/examples/driver-skeleton/driver_skeleton.c"
    "$datadir/cmake/QuorvelDriver/QuorvelDriverConfig.cmake"
    "$datadir/cmake/QuorvelDriver/QuorvelDriverConfigVersion.cmake"
    "$datadir/cmake/QuorvelDriver/QuorvelDriverImport.cmake"
    "$datadir/cmake/QuorvelDriver/QuorvelDriverTargets.cmake"
    "$datadir/cmake/QuorvelDriver/QuorvelProbeTargets.cmake"
    "$datadir/cmake/QuorvelDriver/QuorvelDriverCheck.cmake"
)
for file in "${expected[@]}"; do
    [ -f "$prefix/$file" ] || fail "$file is not installed"
done
# Every link of the installed README leads to a file or folder that is installed.
if [ -f "$prefix/$docdir/README.md" ]; then
    for link in $(grep -o '](\([^)#:]*\))' "$prefix/$docdir/README.md" | sed 's/^](//; s/)$//'); do
        [ -e "$prefix/$docdir/$link" ] || fail "the installed README links to $link, not installed"
    done
fi
[ -x "$prefix/$bindir/quorvel" ] || fail "$bindir/quorvel is not executable"

echo "== desktop entry and icon"
desktop=$prefix/$datadir/applications/$app_id.desktop
if [ -f "$desktop" ]; then
    report=$(timeout 30 desktop-file-validate "$desktop" 2>&1) || fail "desktop-file-validate failed"
    [ -z "$report" ] || fail "desktop-file-validate: $report"
    grep -qx "Exec=quorvel" "$desktop" || fail "the desktop entry does not start quorvel"
    grep -qx "Icon=$app_id" "$desktop" || fail "the desktop entry does not name the installed icon"
fi
for size in 32 48; do
    icon=$prefix/$datadir/icons/hicolor/${size}x$size/apps/$app_id.png
    [ -f "$icon" ] || continue
    # The PNG signature, then the IHDR chunk's width and height, big-endian.
    header=$(od -An -tx1 -N24 "$icon" | tr -d ' \n')
    [ "${header:0:16}" = 89504e470d0a1a0a ] || fail "the $size px icon is no PNG file"
    printf -v wanted '%08x%08x' "$size" "$size"
    [ "${header:32:16}" = "$wanted" ] ||
        fail "the $size px icon is not ${size}x$size (IHDR ${header:32:16})"
done
svg=$prefix/$datadir/icons/hicolor/scalable/apps/$app_id.svg
if [ -f "$svg" ]; then
    grep -q '<svg xmlns="http://www.w3.org/2000/svg"' "$svg" || fail "the scalable icon is no SVG"
fi

echo "== AppStream metadata"
metainfo=$prefix/$datadir/metainfo/$app_id.metainfo.xml
if [ -f "$metainfo" ]; then
    # Errors and warnings fail; the validator's pedantic notes and infos do not.
    report=$(timeout 60 appstreamcli validate --no-net --no-color "$metainfo" 2>&1) ||
        fail "appstreamcli validate: $report"
    ! grep -E '^[EW]:' <<<"$report" || fail "appstreamcli validate: $report"
    grep -q "<launchable type=\"desktop-id\">$app_id.desktop</launchable>" "$metainfo" ||
        fail "the metadata does not name the desktop entry"
fi

echo "== license"
copyright=$prefix/$docdir/copyright
if [ -f "$copyright" ]; then
    head -n 1 "$copyright" | grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/$' ||
        fail "the copyright file is not in the machine-readable format"
    grep -qx 'Copyright: 2026 The Quorvel developers' "$copyright" ||
        fail "the copyright file does not name The Quorvel developers"
    # The license text of the copyright file, unindented, is that of LICENSE.
    if ! diff <(sed -n '/^Permission/,$p' "$license") \
        <(sed -n '/^License: Expat$/,$ { /^License:/d; s/^ //; s/^\.$//; p }' "$copyright") >&2; then
        fail "the copyright file's license text differs from LICENSE"
    fi
    for package in quorvel-common quorvel-probe quorvel-dev; do
        cmp -s "$copyright" "$prefix/$datadir/doc/$package/copyright" ||
            fail "$package carries another copyright file than quorvel"
    done
fi

echo "== manual pages"
for page in quorvel quorvel-probe; do
    compressed=$prefix/$mandir/man1/$page.1.gz
    manual=$work/$page.1
    [ -f "$compressed" ] || continue
    gzip -dc "$compressed" >"$manual" || { fail "$page.1.gz is no gzip file"; continue; }
    ! grep -n '@' "$manual" >&2 || fail "$page.1 keeps a placeholder"
    warnings=$(timeout 30 groff -man -Tutf8 -ww -z "$manual" 2>&1) || fail "groff failed on $page.1"
    [ -z "$warnings" ] || fail "groff on $page.1: $warnings"
    # As man(1) shows it, without the overstriking of bold and underlined text.
    rendered=$(timeout 30 groff -man -Tutf8 -P-cbou "$manual" 2>/dev/null) || fail "groff failed"
    for heading in NAME SYNOPSIS OPTIONS ENVIRONMENT "EXIT STATUS" FILES; do
        grep -q "^$heading" <<<"$rendered" || fail "$page.1 lacks $heading"
    done
    grep -q "$library_dir/libMIRDAX.so" <<<"$rendered" ||
        fail "$page.1 does not name $library_dir/libMIRDAX.so"
done
if [ -f "$work/quorvel.1" ]; then
    rendered=$(timeout 30 groff -man -Tutf8 -P-cbou "$work/quorvel.1" 2>/dev/null)
    for heading in AUTHORS COPYRIGHT; do
        grep -q "^$heading" <<<"$rendered" || fail "quorvel.1 lacks $heading"
    done
    # Every status the program ends with, each as an entry of its own.
    statuses=$(sed -n '/^EXIT STATUS/,/^[A-Z]/p' <<<"$rendered" | grep -oE '^ {7}[0-9]+' | tr -d ' ' |
        tr '\n' ' ')
    [ "$statuses" = "0 1 2 134 " ] || fail "quorvel.1 lists the exit statuses '$statuses'"
    grep -A 12 '^SYNOPSIS' <<<"$rendered" | grep -q -- '-platform' ||
        fail "the synopsis of quorvel.1 does not show the toolkit's options"
fi

echo "== the installed probe on the installed libraries, no environment needed"
probe() {
    env -u LD_LIBRARY_PATH -u QUORVEL_SIM_CONFIG -u QUORVEL_SIM_TRACE \
        timeout 60 "$prefix/$bindir/quorvel-probe" "$@"
}
version=$(probe --version) || fail "quorvel-probe --version failed"
[[ $version =~ ^quorvel-probe\ [0-9]+\.[0-9]+\.[0-9]+$ ]] || fail "quorvel-probe --version: $version"
cards=$(probe cards) || fail "quorvel-probe cards failed"
grep -q $'^\\[0\\] Board A(0C52)\tresult=1 ' <<<"$cards" ||
    fail "quorvel-probe cards does not list the simulated cards: $cards"
report=$(probe check --simulated cards refusals --seconds 1) || fail "quorvel-probe check failed: $report"

# Starts the installed program with the given environment settings in the background.
start_program() {
    env -u LD_LIBRARY_PATH -u QUORVEL_SIM_CONFIG -u QUORVEL_SIM_TRACE -u QUORVEL_SIM_REPLAY \
        QT_QPA_PLATFORM=offscreen \
        "$@" "$prefix/$bindir/quorvel" >"$work/program.log" 2>&1 &
    program_pid=$!
}

# Waits until file $1 has a line matching $2, for at most 30 s; fails early if the program ends.
wait_for_line() {
    local tries
    for ((tries = 0; tries < 300; ++tries)); do
        if [ -f "$1" ] && grep -q "$2" "$1"; then
            return 0
        fi
        if ! kill -0 "$program_pid" 2>/dev/null; then
            wait "$program_pid" && status=0 || status=$?
            program_pid=""
            fail "the program ended with status $status before $1 showed $2"
            cat "$work/program.log" >&2
            return 1
        fi
        sleep 0.1
    done
    fail "$1 did not show $2"
    return 1
}

# The paths from which the running program has library $1 mapped.
mapped_paths() {
    awk -v name="/$1" 'substr($6, length($6) - length(name) + 1) == name { print $6 }' \
        "/proc/$program_pid/maps" 2>/dev/null | sort -u
}

# Fails unless the running program has library $1 mapped from folder $2, and from there only.
check_mapped_from() {
    local mapped
    mapped=$(mapped_paths "$1")
    [ "$mapped" = "$(realpath "$2")/$1" ] && return 0
    fail "$1 is mapped from '${mapped:-nowhere}', not from $(realpath "$2")"
    return 1
}

# Waits until the program has library $1 mapped, for at most 30 s; fails early if it ends.
wait_for_mapped() {
    local tries
    for ((tries = 0; tries < 300; ++tries)); do
        [ -n "$(mapped_paths "$1")" ] && return 0
        if ! kill -0 "$program_pid" 2>/dev/null; then
            fail "the program ended before it loaded $1"
            cat "$work/program.log" >&2
            return 1
        fi
        sleep 0.1
    done
    fail "the program did not load $1"
    return 1
}

echo "== the installed program on its installed libraries, no environment needed"
trace=$work/trace.txt
start_program QUORVEL_SIM_TRACE="$trace"
if wait_for_line "$trace" '^QueryCardInfo(card=2,'; then
    grep -q '^GetNumCards() = 3 ' "$trace" || fail "no GetNumCards call in the trace"
    check_mapped_from libMIRDAX.so "$prefix/$library_dir" || true
    check_mapped_from libquorvel_platform.so "$prefix/$library_dir" || true
fi
stop_program

echo "== a driver library from the installed header and pkg-config module only"
driver_dir=$work/driver
mkdir -p "$driver_dir/skeleton"
# PKG_CONFIG_LIBDIR, unlike PKG_CONFIG_PATH, leaves out the system's modules: only the prefix counts.
if flags=$(PKG_CONFIG_LIBDIR=$prefix/$libdir/pkgconfig \
    timeout 30 pkg-config --cflags --libs quorvel-driver); then
    echo "pkg-config: $flags"
    # shellcheck disable=SC2086 # the flags are words
    if timeout 60 gcc -std=c11 -Wall -Wextra -Werror -shared -fPIC -Wl,--no-undefined \
        -o "$driver_dir/libMIRDAX.so" "$driver_source" $flags >"$work/gcc.log" 2>&1; then
        echo "== the guide's way for ldd to find the message layer"
        layer=$(LD_LIBRARY_PATH=$(PKG_CONFIG_LIBDIR=$prefix/$libdir/pkgconfig \
            pkg-config --variable=libdir quorvel-driver) timeout 30 ldd "$driver_dir/libMIRDAX.so" |
            awk '$1 == "libquorvel_platform.so" { print $3 }')
        [ "$(realpath -m "$layer")" = "$(realpath "$prefix/$library_dir")/libquorvel_platform.so" ] ||
            fail "ldd finds libquorvel_platform.so at '$layer', not in $prefix/$library_dir"
        echo "== LD_LIBRARY_PATH puts that library before the installed one"
        driver_log=$work/driver.log
        start_program LD_LIBRARY_PATH="$driver_dir" TINY_DRIVER_LOG="$driver_log"
        # The library is loaded before anything else; which one is known before it is called.
        if wait_for_mapped libMIRDAX.so && check_mapped_from libMIRDAX.so "$driver_dir" &&
            wait_for_line "$driver_log" '^QueryCardInfo$'; then
            check_mapped_from libquorvel_platform.so "$prefix/$library_dir" || true
        fi
        stop_program
    else
        cat "$work/gcc.log" >&2
        fail "the driver library does not build against the installed tree"
    fi
    echo "== the skeleton with the guide's compiler command, strict ISO C and no implicit declaration"
    # shellcheck disable=SC2086 # the flags are words
    if ! timeout 60 gcc -std=c11 -Wall -Wextra -Werror -Werror=implicit-function-declaration \
        -shared -fPIC -pthread -o "$driver_dir/skeleton/libMIRDAX.so" \
        "$prefix/$datadir/doc/quorvel-dev/examples/driver-skeleton/driver_skeleton.c" $flags \
        -Wl,--no-undefined >"$work/gcc-skeleton.log" 2>&1; then
        cat "$work/gcc-skeleton.log" >&2
        fail "the skeleton does not build with gcc -std=c11 -Werror=implicit-function-declaration"
    fi
else
    fail "pkg-config does not find quorvel-driver in $prefix/$libdir/pkgconfig"
fi

ctest=$(dirname "$cmake")/ctest
projects=$(dirname "$driver_source")/driver_check_projects
# The CMake package's folder in the installed tree.
cmake_package_dir=$datadir/cmake/QuorvelDriver

# The names of the tests in ctest's JUnit report $1, sorted, on one line.
junit_tests() {
    grep -o '<testcase name="[^"]*"' "$1" 2>/dev/null | sed 's/^.*name="//; s/"$//' | sort |
        paste -sd ' '
}

# Configures and builds the test project $1 of driver_check_projects/ against the moved tree with
# the CMake arguments that follow, then runs its tests, ctest's JUnit report in
# $work/project-$1.xml, every output in $work/project-$1.log.
run_project() {
    local name=$1 build=$work/project-$1
    shift
    if ! timeout 120 "$cmake" -S "$projects/$name" -B "$build" -DCMAKE_PREFIX_PATH="$moved" "$@" \
        >"$build.log" 2>&1 || ! timeout 120 "$cmake" --build "$build" >>"$build.log" 2>&1; then
        cat "$build.log" >&2
        fail "the project $name does not configure and build"
        return 1
    fi
    if ! (cd "$build" && env -u LD_LIBRARY_PATH timeout 120 "$ctest" -V --output-junit "$build.xml") \
        >>"$build.log" 2>&1; then
        cat "$build.log" >&2
        fail "the tests of the project $name fail"
        return 1
    fi
}

# Runs the test project $1 as run_project does, with the CMake arguments after $2, and fails
# unless ctest's JUnit report names exactly the tests $2.
expect_tests() {
    local name=$1 wanted=$2 found
    shift 2
    run_project "$name" "$@" || return 0
    found=$(junit_tests "$work/project-$name.xml")
    [ "$found" = "$wanted" ] || fail "the project $name's tests are '$found', not '$wanted'"
}

# Fails unless configuring the test project $1 with the CMake arguments after $3 fails and says
# $3; $2 names the case.
expect_refusal() {
    local project=$1 name=$2 message=$3 log=$work/refusal-$2.log
    shift 3
    if timeout 120 "$cmake" -S "$projects/$project" -B "$work/refusal-$name" \
        -DCMAKE_PREFIX_PATH="$moved" "$@" >"$log" 2>&1; then
        fail "$name: the project configures, though it should be refused"
    # CMake wraps its messages.
    elif ! tr -s ' \n' ' ' <"$log" | grep -qF "$message"; then
        cat "$log" >&2
        fail "$name: the refusal does not say: $message"
    fi
}

echo "== the skeleton driver library, from a moved installed tree, with CMake and its ctest"
skeleton_source=$prefix/$datadir/doc/quorvel-dev/examples/driver-skeleton
# The guide's two lines of CMake are the skeleton's.
for line in 'find_package(QuorvelDriver' 'quorvel_add_driver_check('; do
    wanted=$(grep -m 1 "^$line" "$guide" || true)
    [ -n "$wanted" ] || fail "$guide shows no $line line"
    [ -z "$wanted" ] || grep -qxF "$wanted" "$skeleton_source/CMakeLists.txt" 2>/dev/null ||
        fail "the skeleton's CMakeLists.txt lacks the guide's line: $wanted"
done
stop_program
# Every path of the installed tree is found from where it lies: moved, it still works.
moved=$work/moved-prefix
mv "$prefix" "$moved"
skeleton_source=$moved/$datadir/doc/quorvel-dev/examples/driver-skeleton
skeleton=$work/skeleton
if [ ! -f "$skeleton_source/CMakeLists.txt" ] || [ ! -f "$skeleton_source/driver_skeleton.c" ]; then
    fail "the skeleton is not installed in $datadir/doc/quorvel-dev/examples/driver-skeleton"
elif ! timeout 120 "$cmake" -S "$skeleton_source" -B "$skeleton" -DCMAKE_PREFIX_PATH="$moved" \
    -DCMAKE_C_FLAGS="-Werror -Werror=implicit-function-declaration" >"$work/skeleton-cmake.log" 2>&1 ||
    ! timeout 120 "$cmake" --build "$skeleton" >>"$work/skeleton-cmake.log" 2>&1; then
    cat "$work/skeleton-cmake.log" >&2
    fail "the skeleton does not build against the moved installed tree"
else
    exported=$(nm -D --defined-only "$skeleton/libMIRDAX.so" | awk '$2 == "T" { print $3 }' |
        sort | tr '\n' ' ')
    [ "$exported" = "GetNumCards IRQMsgSubscribeData IRQMsgUnsubscribe QueryCardInfo " ] ||
        fail "the skeleton exports '$exported', not the four driver functions"
    # Its contract tests run the moved tree's probe on it, one test per check of that probe:
    # every check must pass, and the JUnit report of ctest names each of them.
    if ! (cd "$skeleton" && env -u LD_LIBRARY_PATH -u QUORVEL_SIM_CONFIG -u QUORVEL_SIM_REPLAY \
        timeout 300 "$ctest" --output-on-failure --output-junit "$work/skeleton-ctest.xml") \
        >"$work/skeleton-ctest.log" 2>&1; then
        cat "$work/skeleton-ctest.log" >&2
        fail "the skeleton's contract tests fail"
    fi
    wanted=$(env -u LD_LIBRARY_PATH timeout 60 "$moved/$bindir/quorvel-probe" --help |
        sed -n '/^Checks:$/,/^$/p' | awk 'NR > 1 && NF { print "driver_contract_" $1 }' | sort |
        paste -sd ' ')
    [ "$(junit_tests "$work/skeleton-ctest.xml")" = "$wanted" ] ||
        fail "ctest's JUnit report names '$(junit_tests "$work/skeleton-ctest.xml")', not one test per check: '$wanted'"
    ! grep -q '<failure' "$work/skeleton-ctest.xml" 2>/dev/null ||
        fail "ctest's JUnit report of the skeleton holds a failure"
fi

echo "== quorvel_add_driver_check on an output name, an imported target, a path, a subfolder"
# The library built from the installed header with pkg-config, as one built elsewhere.
prebuilt=$driver_dir/libMIRDAX.so
expect_tests options "tiny_cards tiny_refusals" -DTINY_DRIVER_SOURCE="$driver_source"
if [ -f "$work/project-options.log" ]; then
    # Each check with the wait given, the library given the setting, the tests labelled.
    for check in cards refusals; do
        grep -qF "quorvel-probe \"check\" \"$check\" \"--seconds\" \"0.5\"" "$work/project-options.log" ||
            fail "the options project does not run 'check $check --seconds 0.5'"
    done
    grep -qx 'QueryCardInfo' "$work/project-options/calls.log" 2>/dev/null ||
        fail "the library did not get the test's TINY_DRIVER_LOG"
    labelled=$(cd "$work/project-options" && "$ctest" -N -L '^tiny$' | grep -c 'Test *#') || true
    [ "$labelled" = 2 ] || fail "the label tiny selects $labelled tests, not 2"
fi
expect_tests imported_target imported_cards -DPREBUILT_LIBRARY="$prebuilt"
expect_tests library_path path_cards -DPREBUILT_LIBRARY="$prebuilt"
expect_tests include_only included_cards -DPREBUILT_LIBRARY="$prebuilt" \
    -DQUORVEL_CHECK_FILE="$moved/$cmake_package_dir/QuorvelDriverCheck.cmake"
expect_tests subfolder subfolder_cards -DTINY_DRIVER_SOURCE="$driver_source"

echo "== quorvel_add_driver_soak: a planted stall fails its thresholds, a steady card passes"
if timeout 120 "$cmake" -S "$projects/soak" -B "$work/project-soak" -DCMAKE_PREFIX_PATH="$moved" \
    -DSIM_LIBRARY="$moved/$library_dir/libMIRDAX.so" >"$work/project-soak.log" 2>&1; then
    (cd "$work/project-soak" && env -u LD_LIBRARY_PATH timeout 120 "$ctest" -V \
        --output-junit "$work/project-soak.xml") >>"$work/project-soak.log" 2>&1 || true
    failed=$(grep -o '<testcase name="[^"]*" [^>]*status="fail"' "$work/project-soak.xml" \
        2>/dev/null | sed 's/^<testcase name="//; s/".*$//' | paste -sd ' ')
    [ "$(junit_tests "$work/project-soak.xml")" = "soak_stall soak_steady" ] &&
        [ "$failed" = soak_stall ] ||
        { cat "$work/project-soak.log" >&2; fail "the soak tests failed '$failed', not soak_stall alone"; }
    grep -qE 'FAIL subscription 0 card 0 <[^>]*>: longest gap 3[0-9]{3}\.[0-9]{3} ms from' \
        "$work/project-soak.log" || fail "the stalled soak does not name the gap that failed it"
else
    cat "$work/project-soak.log" >&2
    fail "the project soak does not configure"
fi

echo "== misuses refused as the project is configured, each saying why"
refusals=(
    "wrong_name|drv builds libdrv.so; the driver library must be libMIRDAX.so"
    "wrong_imported_name|MIRDAX builds libdrv.so; the driver library must be libMIRDAX.so"
    "wrong_path|LIBRARY 'build/libdrv.so' is neither a target nor the path of a file named libMIRDAX.so"
    "static_library|static_driver is a STATIC_LIBRARY, not a shared library"
    "zero_seconds|SECONDS takes a number of seconds from 0.001 to 1000000, not '0'"
    "word_seconds|SECONDS takes a number of seconds from 0.001 to 1000000, not 'soon'"
    "unknown_check|no check named 'no-such-check'; the installed probe's checks are: cards,"
    "unknown_component|QuorvelDriver has no component 'windows'; its components are driver and probe"
)
for refusal in "${refusals[@]}"; do
    name=${refusal%%|*}
    expect_refusal refusals "$name" "${refusal#*|}" -DREFUSAL="$name" \
        -DTINY_DRIVER_SOURCE="$driver_source"
done
# Without the probe, the component that needs it is missing, and the message says where to get it.
mv "$moved/$bindir/quorvel-probe" "$work/quorvel-probe.away"
expect_refusal library_path missing_probe \
    "the component probe of QuorvelDriver needs $moved/$bindir/quorvel-probe, which is not installed (the Debian package quorvel-probe holds it)" \
    -DPREBUILT_LIBRARY="$prebuilt"
mv "$work/quorvel-probe.away" "$moved/$bindir/quorvel-probe"
mv "$moved" "$prefix"

echo "== the probe's, the libraries' and the -dev package's files alone, without the window's"
# What a build server gets from the packages quorvel-probe, quorvel-common and quorvel-dev.
headless=$work/headless-prefix
for component in quorvel-common quorvel-probe quorvel-dev; do
    timeout 120 "$cmake" --install "$build" --prefix "$headless" --component "$component" \
        >>"$work/headless-install.log" 2>&1 || fail "cmake --install --component $component"
done
[ ! -e "$headless/$bindir/quorvel" ] || fail "the window is installed with the probe's components"
! ldd "$headless/$bindir/quorvel-probe" | grep -q 'libQt6Widgets' ||
    fail "quorvel-probe links Qt Widgets"
cards=$(env -u LD_LIBRARY_PATH -u QUORVEL_SIM_CONFIG timeout 60 "$headless/$bindir/quorvel-probe" \
    cards) || fail "quorvel-probe cards fails without the window's files"
grep -q $'^\\[0\\] Board A(0C52)\tresult=1 ' <<<"$cards" ||
    fail "quorvel-probe without the window's files does not list the simulated cards: $cards"
headless_skeleton=$work/headless-skeleton
if ! timeout 120 "$cmake" -S "$headless/$datadir/doc/quorvel-dev/examples/driver-skeleton" \
    -B "$headless_skeleton" -DCMAKE_PREFIX_PATH="$headless" >"$work/headless-skeleton.log" 2>&1 ||
    ! timeout 120 "$cmake" --build "$headless_skeleton" >>"$work/headless-skeleton.log" 2>&1 ||
    ! (cd "$headless_skeleton" && env -u LD_LIBRARY_PATH timeout 120 "$ctest" -R '_cards$' \
        --output-on-failure) >>"$work/headless-skeleton.log" 2>&1; then
    cat "$work/headless-skeleton.log" >&2
    fail "the skeleton does not build and pass its cards test without the window's files"
fi

if ((failures)); then
    echo "$failures check(s) failed" >&2
    exit 1
fi
echo "installed tree is complete and works"
