#!/usr/bin/env bash
# Builds the API reference of the public headers (include/tarpon/) with
# Debian's Doxygen into OUTDIR/html.  The headers' comments are plain //
# comments written for people reading the header; a filter hands them to
# Doxygen as documentation of the declaration that follows them (or, after a
# member on the same line, of that member).
set -euo pipefail

usage() {
    cat <<USAGE
Usage: scripts/api-reference.sh [OUTDIR]

Writes OUTDIR/html/index.html (default OUTDIR: build/reference).  Needs
doxygen (scripts/install-packages.sh --build installs it).
USAGE
}
case "${1:-}" in -h|--help) usage; exit 0 ;; esac
top=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$top/build/reference}
command -v doxygen >/dev/null || { echo "api-reference.sh: doxygen is missing; run scripts/install-packages.sh --build" >&2; exit 1; }
version=$(sed -n 's/^project(Tarpon VERSION \([0-9.]*\).*/\1/p' "$top/CMakeLists.txt")
mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cat > "$work/filter.sh" <<'FILTER'
#!/bin/sh
# // at the start of a line documents what follows; "; // " after a member
# documents that member.
exec sed -e 's|^\( *\)// |\1/// |' -e 's|^\( *\)//$|\1///|' -e 's|\([;,]\) *// |\1 ///< |' "$1"
FILTER
chmod +x "$work/filter.sh"
cat > "$work/Doxyfile" <<DOXY
PROJECT_NAME           = Tarpon
PROJECT_NUMBER         = $version
PROJECT_BRIEF          = "In-process RTSP client and server components built on LIVE555"
OUTPUT_DIRECTORY       = $out
INPUT                  = $top/include/tarpon
FILE_PATTERNS          = *.h
INPUT_FILTER           = $work/filter.sh
FILTER_SOURCE_FILES    = NO
EXTRACT_ALL            = YES
EXTRACT_STATIC         = YES
JAVADOC_AUTOBRIEF      = YES
MARKDOWN_SUPPORT       = NO
AUTOLINK_SUPPORT       = YES
ENABLE_PREPROCESSING   = YES
MACRO_EXPANSION        = NO
PREDEFINED             = TARPON_API=
SORT_MEMBER_DOCS       = NO
GENERATE_HTML          = YES
GENERATE_LATEX         = NO
GENERATE_TREEVIEW      = NO
SEARCHENGINE           = NO
HTML_TIMESTAMP         = NO
QUIET                  = YES
WARN_IF_UNDOCUMENTED   = NO
WARN_LOGFILE           = $work/warnings
STRIP_FROM_PATH        = $top/include
FULL_PATH_NAMES        = YES
HAVE_DOT               = NO
CLASS_GRAPH            = NO
COLLABORATION_GRAPH    = NO
INCLUDE_GRAPH          = NO
INCLUDED_BY_GRAPH      = NO
DOXY
doxygen "$work/Doxyfile"
[ -f "$out/html/index.html" ] || { echo "api-reference.sh: doxygen made no index.html" >&2; exit 1; }
echo "$out/html/index.html"
