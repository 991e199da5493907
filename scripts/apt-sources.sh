# Sourced by the scripts that need a Debian mirror: reads the machine's own
# apt configuration (never changes it).
#
# apt_deb_sources prints one line per URI of every 'deb' source, as
# "RANK URI SUITE...", RANK 0 for sources signed with the Debian archive
# keyring or whose URI ends in /debian, 1 for the others.

apt_deb_sources() {
    local f
    for f in /etc/apt/sources.list.d/*.sources; do
        [ -f "$f" ] || continue
        awk 'BEGIN{RS=""; FS="\n"}
             { uris=""; types=""; signed=""; suites=""
               for (i=1;i<=NF;i++) {
                 if ($i ~ /^URIs:/) uris=substr($i,6)
                 if ($i ~ /^Suites:/) suites=substr($i,8)
                 if ($i ~ /^Types:/) types=substr($i,7)
                 if ($i ~ /^Signed-By:/) signed=substr($i,11) }
               if (types ~ /(^|[ \t])deb([ \t]|$)/) {
                 n=split(uris,u,/[ \t]+/)
                 for (j=1;j<=n;j++) if (u[j]!="")
                   print ((signed ~ /debian-archive/ || u[j] ~ /\/debian\/?$/) ? 0 : 1), u[j], suites } }' "$f"
    done
    for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
        [ -f "$f" ] || continue
        awk '$1=="deb" { i=2; opts=""
                         if ($2 ~ /^\[/) { while ($i !~ /\]$/) { opts=opts" "$i; i++ } opts=opts" "$i; i++ }
                         print ((opts ~ /debian-archive/ || $i ~ /\/debian\/?$/) ? 0 : 1), $i, $(i+1) }' "$f"
    done | sed 's/[ \t]*$//'
}

# The distinct URIs, best ranked first, without a trailing slash.
apt_deb_uris() {
    apt_deb_sources | sort -s -k1,1n | awk '{sub(/\/$/, "", $2)} !seen[$2]++ {print $2}'
}
