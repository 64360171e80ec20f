#!/usr/bin/env bash
# Builds static Windows x86-64 zstd, lz4 and popt from Debian source packages into a cache prefix for the cross build.
#
# Usage: scripts/build-win-deps.sh        (as root; KORVO_WIN_DEPS overrides the prefix)
# Result: $PREFIX/include (zstd, lz4, popt, xxhash headers) and $PREFIX/lib (libzstd.a liblz4.a libpopt.a).
# A stamp in $PREFIX records what was built; a run that finds it current does nothing.
set -euo pipefail

SCRIPT_VERSION="win-deps-1"
PREFIX="${KORVO_WIN_DEPS:-/var/cache/korvo-win-deps}"
[[ "$PREFIX" == /* && "$PREFIX" != / ]] || { echo "win-deps: KORVO_WIN_DEPS must be an absolute directory other than /" >&2; exit 1; }
STAMP="$PREFIX/.stamp"
HOST=x86_64-w64-mingw32
CC="$HOST-gcc-posix"
CXX="$HOST-g++-posix"
AR="$HOST-ar"
RANLIB="$HOST-ranlib"
NM="$HOST-nm"
MINGW_ROOT="/usr/$HOST"
SRC_LIST=/etc/apt/sources.list.d/korvo-src.sources
APT_LISTS=/var/lib/apt/lists
# Debian source package names, built in this order.
SOURCES=(libzstd lz4 popt)
OUT_LIBS=(libzstd.a liblz4.a libpopt.a)
OUT_HEADERS=(zstd.h zstd_errors.h zdict.h lz4.h lz4hc.h lz4frame.h lz4frame_static.h popt.h xxhash.h)
# Installed packages whose version goes into the stamp: the compiler and the header copied as is.
STAMP_PKGS=(gcc-mingw-w64-x86-64-posix libxxhash-dev)

say() { printf 'win-deps: %s\n' "$*"; }
die() { printf 'win-deps: error: %s\n' "$*" >&2; exit 1; }

codename=bookworm
if [[ -r /etc/os-release ]]; then
    # shellcheck source=/dev/null
    codename="$(. /etc/os-release && echo "${VERSION_CODENAME:-bookworm}")"
fi

# Cheap fingerprint of the package indexes: while it is unchanged, so are the
# source versions apt would pick, and asking apt (~1 s) can be skipped.
lists_fingerprint() {
    shopt -s nullglob
    local files=("$APT_LISTS"/*_Packages* "$APT_LISTS"/*_Sources*)
    shopt -u nullglob
    if ((${#files[@]})); then stat -c '%n %s %Y' "${files[@]}"; fi | md5sum | cut -d' ' -f1
}

installed_versions() {
    local p
    for p in "${STAMP_PKGS[@]}"; do
        printf '%s %s\n' "$p" "$(dpkg-query -W -f='${Version}' "$p" 2>/dev/null || echo missing)"
    done
}

stamp_get() { if [[ -f "$STAMP" ]]; then awk -v k="$1" '$1 == k { print $2 }' "$STAMP"; fi; }

outputs_present() {
    local f
    for f in "${OUT_LIBS[@]}"; do [[ -f "$PREFIX/lib/$f" ]] || return 1; done
    for f in "${OUT_HEADERS[@]}"; do [[ -f "$PREFIX/include/$f" ]] || return 1; done
}

# Stamp lines that do not need apt: script version and installed tool versions.
local_stamp() {
    printf 'script %s\n' "$SCRIPT_VERSION"
    installed_versions
}

fast_path_ok() {
    [[ -f "$STAMP" ]] && outputs_present || return 1
    [[ "$(stamp_get lists)" == "$(lists_fingerprint)" ]] || return 1
    [[ "$(grep -v -E '^(lists|src:)' "$STAMP")" == "$(local_stamp)" ]]
}

mkdir -p "$PREFIX"
exec 9>"$PREFIX/.lock"
flock 9

if fast_path_ok; then
    say "up to date in $PREFIX"
    exit 0
fi

# --- tools -------------------------------------------------------------------
apt_updated=0
apt_update() {
    say "apt-get update"
    apt-get update -qq >/dev/null || die "apt-get update failed"
    apt_updated=1
}

need_pkgs=()
need_cmd() { command -v "$1" >/dev/null 2>&1 || need_pkgs+=("$2"); }
need_file() { [[ -e "$1" ]] || need_pkgs+=("$2"); }
need_cmd make make
need_cmd xz xz-utils
need_cmd dpkg-source dpkg-dev
need_cmd "$CC" gcc-mingw-w64-x86-64-posix
need_cmd "$CXX" g++-mingw-w64-x86-64-posix
need_cmd "$AR" binutils-mingw-w64-x86-64
need_file /usr/include/xxhash.h libxxhash-dev
need_file "$MINGW_ROOT/lib/libz.a" libz-mingw-w64-dev
need_file "$MINGW_ROOT/include/zlib.h" libz-mingw-w64-dev
if ((${#need_pkgs[@]})); then
    mapfile -t need_pkgs < <(printf '%s\n' "${need_pkgs[@]}" | sort -u)
    ((apt_updated)) || apt_update
    say "installing ${need_pkgs[*]}"
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${need_pkgs[@]}" >/dev/null \
        || die "apt-get install ${need_pkgs[*]} failed"
fi
[[ -f "$MINGW_ROOT/lib/libz.a" && -f "$MINGW_ROOT/include/zlib.h" ]] || die "mingw zlib missing under $MINGW_ROOT"

# --- source versions ---------------------------------------------------------
# Writes deb-src twins of the deb stanzas in debian.sources (or of the deb
# lines of a one-line sources.list when that is all there is).
add_deb_src() {
    local main=/etc/apt/sources.list.d/debian.sources
    if [[ -f "$main" ]]; then
        awk '
            function flush() {
                if (keep && !off && body != "") { printf "%sTypes: deb-src\n%s", sep, body; sep = "\n" }
                body = ""; keep = 0; off = 0; field = ""
            }
            /^[[:space:]]*$/ { flush(); next }
            /^#/ { next }
            /^[[:space:]]/ { if (field ~ /^(URIs|Suites|Components|Signed-By)$/) body = body $0 "\n"; next }
            {
                field = $0; sub(/:.*/, "", field)
                if (field == "Types") keep = ($0 ~ /[[:space:]]deb([[:space:]]|$)/)
                else if (field == "Enabled") off = ($2 ~ /^[Nn]o/)
                else if (field ~ /^(URIs|Suites|Components|Signed-By)$/) body = body $0 "\n"
            }
            END { flush() }
        ' "$main" >"$SRC_LIST.tmp"
        mv "$SRC_LIST.tmp" "$SRC_LIST"
    elif [[ -f /etc/apt/sources.list ]]; then
        SRC_LIST=/etc/apt/sources.list.d/korvo-src.list
        sed -n -E 's/^[[:space:]]*deb[[:space:]]+/deb-src /p' /etc/apt/sources.list >"$SRC_LIST"
    fi
    [[ -s "$SRC_LIST" ]] || die "no Debian deb entries found to derive deb-src entries from"
    say "added source entries in $SRC_LIST"
}

# Prints "name version" per source package: the newest version from the main
# suite or its -updates. The security archive is skipped on purpose: it may
# list sources it does not serve.
resolve_versions() {
    local name ver
    declare -A best_of=()
    while read -r name ver; do
        if [[ -z "${best_of[$name]:-}" ]] || dpkg --compare-versions "$ver" gt "${best_of[$name]}"; then
            best_of[$name]="$ver"
        fi
    done < <(apt-cache madison "${SOURCES[@]}" 2>/dev/null | awk -F'|' -v cn="$codename" '
        $3 ~ / Sources[[:space:]]*$/ {
            name = $1; gsub(/[[:space:]]/, "", name)
            ver = $2; gsub(/[[:space:]]/, "", ver)
            split($3, w, " "); suite = w[2]; sub(/\/.*/, "", suite)
            if (suite == cn || suite == cn "-updates") print name, ver
        }')
    for name in "${SOURCES[@]}"; do
        [[ -n "${best_of[$name]:-}" ]] && printf '%s %s\n' "$name" "${best_of[$name]}"
    done
    return 0
}

sources_resolved() {
    local s
    for s in "${SOURCES[@]}"; do
        awk -v k="$s" '$1 == k { found = 1 } END { exit !found }' <<<"$versions" || return 1
    done
}

versions="$(resolve_versions)"
if ! sources_resolved; then
    # Either no deb-src entries yet, or their indexes were never fetched.
    [[ -f "$SRC_LIST" || -f /etc/apt/sources.list.d/korvo-src.list ]] || add_deb_src
    apt_update
    versions="$(resolve_versions)"
    sources_resolved || die "no $codename source versions found for ${SOURCES[*]}"
fi
ver_of() { awk -v k="$1" '$1 == k { print $2 }' <<<"$versions"; }
new_stamp="$(local_stamp; for s in "${SOURCES[@]}"; do printf 'src:%s %s\n' "$s" "$(ver_of "$s")"; done)"
if [[ -f "$STAMP" ]] && outputs_present && [[ "$(grep -v '^lists ' "$STAMP")" == "$new_stamp" ]]; then
    printf '%s\nlists %s\n' "$new_stamp" "$(lists_fingerprint)" >"$STAMP"
    say "up to date in $PREFIX (package indexes changed, versions did not)"
    exit 0
fi

# --- build -------------------------------------------------------------------
rm -f "$STAMP"
jobs="$(nproc)"
((jobs > 2)) && jobs=2
work="$(mktemp -d /tmp/korvo-win-deps.XXXXXX)"
trap 'rm -rf "$work"' EXIT
stage="$work/stage"
mkdir -p "$stage/include" "$stage/lib" "$work/logs" "$work/src"

# Runs a command with its output in a log, shown only when it fails.
run() {
    local log="$work/logs/$1.log"
    shift
    if ! "$@" >"$log" 2>&1; then
        tail -n 40 "$log" >&2
        die "step '$(basename "$log" .log)' failed"
    fi
}

fetch() {
    local name="$1" ver="$2"
    say "fetching $name $ver"
    # apt downloads as _apt when it can write the target directory.
    id _apt >/dev/null 2>&1 && chown _apt "$work/src"
    (cd "$work/src" && run "fetch-$name" apt-get source --only-source "$name=$ver")
    local upstream="${ver#*:}"
    upstream="${upstream%-*}"
    srcdir="$work/src/$name-$upstream"
    [[ -d "$srcdir" ]] || die "unpacked source $srcdir not found"
}

# Fails when an archive defines XXH* symbols without a prefix: korvo compiles
# its own xxHash inline and a second unprefixed copy would clash at link time.
unprefixed_xxh() {
    "$NM" -g --defined-only "$1" 2>/dev/null | awk 'NF == 3 && $3 ~ /^_?XXH/ { print $3 }' | sort -u
}

build_zstd() {
    fetch libzstd "$(ver_of libzstd)"
    say "building zstd (static, multithreaded)"
    # Windows builds use zstd's own Win32 thread wrapper; the assembly
    # decoder is for ELF/Mach-O targets only.
    run zstd make -C "$srcdir/lib" -j"$jobs" libzstd.a-mt \
        CC="$CC" AR="$AR" ZSTD_NO_ASM=1
    [[ -z "$(unprefixed_xxh "$srcdir/lib/libzstd.a")" ]] || die "libzstd.a exports unprefixed XXH symbols"
    cp "$srcdir/lib/libzstd.a" "$stage/lib/"
    cp "$srcdir/lib/zstd.h" "$srcdir/lib/zstd_errors.h" "$srcdir/lib/zdict.h" "$stage/include/"
}

build_lz4() {
    fetch lz4 "$(ver_of lz4)"
    say "building lz4 (static)"
    run lz4 make -C "$srcdir/lib" -j"$jobs" liblz4.a CC="$CC" AR="$AR"
    if [[ -n "$(unprefixed_xxh "$srcdir/lib/liblz4.a")" ]]; then
        say "lz4 exports unprefixed XXH symbols; rebuilding with an LZ4_ namespace"
        run lz4-clean make -C "$srcdir/lib" clean
        run lz4-ns make -C "$srcdir/lib" -j"$jobs" liblz4.a CC="$CC" AR="$AR" MOREFLAGS=-DXXH_NAMESPACE=LZ4_
        [[ -z "$(unprefixed_xxh "$srcdir/lib/liblz4.a")" ]] || die "liblz4.a still exports unprefixed XXH symbols"
    fi
    cp "$srcdir/lib/liblz4.a" "$stage/lib/"
    cp "$srcdir/lib/lz4.h" "$srcdir/lib/lz4hc.h" "$srcdir/lib/lz4frame.h" "$srcdir/lib/lz4frame_static.h" "$stage/include/"
}

build_popt() {
    fetch popt "$(ver_of popt)"
    local shim="$work/shim"
    mkdir -p "$shim/sys"
    # popthelp.c includes <sys/ioctl.h> only for TIOCGWINSZ; with it left
    # undefined popt falls back to its fixed help width.
    cat >"$shim/sys/ioctl.h" <<'EOF'
/* Stand-in for the POSIX header mingw lacks; popt needs nothing from it on Windows. */
#pragma once
EOF
    # popt.c compares real and effective ids before running an alias program
    # from a set-id binary; Windows has no such ids, so they are all equal.
    cat >"$shim/popt-mingw.h" <<'EOF'
/* Forced into every popt object on Windows: stand-ins for POSIX calls mingw lacks. */
#pragma once
static inline int getuid(void) { return 0; }
static inline int geteuid(void) { return 0; }
static inline int getgid(void) { return 0; }
static inline int getegid(void) { return 0; }
EOF
    say "configuring popt"
    (cd "$srcdir" && run popt-configure ./configure --host="$HOST" \
        CC="$CC" AR="$AR" RANLIB="$RANLIB" CPPFLAGS="-I$shim" \
        --disable-shared --enable-static --disable-nls --disable-dependency-tracking)
    say "building popt (static)"
    run popt make -C "$srcdir/src" -j"$jobs" libpopt.la \
        CPPFLAGS="-I$shim -include $shim/popt-mingw.h"
    local undefined
    undefined="$("$NM" -u "$srcdir/src/.libs/libpopt.a" | awk '{ print $2 }' | grep -x -E 'get(e?uid|e?gid)' || true)"
    [[ -z "$undefined" ]] || die "libpopt.a still needs: $undefined"
    cp "$srcdir/src/.libs/libpopt.a" "$stage/lib/"
    cp "$srcdir/src/popt.h" "$stage/include/"
}

say "building into $PREFIX with $jobs jobs (zstd $(ver_of libzstd), lz4 $(ver_of lz4), popt $(ver_of popt))"
build_zstd
build_lz4
build_popt
# xxHash is used header-only; a private copy keeps the cross build away from /usr/include.
cp /usr/include/xxhash.h "$stage/include/"
[[ -f /usr/include/xxh3.h ]] && cp /usr/include/xxh3.h "$stage/include/"
for lib in "$stage"/lib/*.a; do "$RANLIB" "$lib"; done

rm -rf "${PREFIX:?}/include" "${PREFIX:?}/lib"
cp -a "$stage/include" "$stage/lib" "$PREFIX/"
printf '%s\nlists %s\n' "$new_stamp" "$(lists_fingerprint)" >"$STAMP"
say "done: $PREFIX/lib/{${OUT_LIBS[*]}}"
