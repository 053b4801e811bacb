#!/usr/bin/env bash
# Puts the board's CPU engine, Unicorn 2.1.1, into the project's own prefix
# (.deps/unicorn-2.1.1), from Debian 13's binary packages. They need only
# libc6 >= 2.34 and run on Debian 12. Nothing is installed into the system:
# a private apt configuration (its own sources list, lists and cache under
# .deps/apt) downloads exactly the pinned versions and dpkg-deb unpacks them.
#
# The archive address is the one this machine's apt sources already name,
# read from them here; the lists are checked against the installed Debian
# archive keyring. When the prefix holds the pinned version, nothing is
# downloaded.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

suite=trixie
version=2.1.1-2+b2
debs=(libunicorn2t64 libunicorn-dev)
keyring=/usr/share/keyrings/debian-archive-keyring.gpg
deps=${SIEVE_DEPS_DIR:-$root/.deps}
prefix=$deps/unicorn-2.1.1
stamp=$prefix/.installed
aptdir=$deps/apt

say() { echo "install-unicorn: $*"; }
die() { echo "install-unicorn: $*" >&2; exit 1; }

installed() { [[ -f $stamp && $(cat "$stamp") == "$version" && -e $prefix/usr/include/unicorn/unicorn.h ]]; }
installed && exit 0

# Builds of several checkouts may share one prefix: one installs, the
# others wait for it and then find the prefix filled.
mkdir -p "$deps"
exec 9>"$deps/.lock"
flock 9
installed && exit 0

command -v apt-get >/dev/null || die "apt-get is missing: this step needs a Debian machine"
command -v dpkg-deb >/dev/null || die "dpkg-deb is missing (package dpkg)"
[[ -r $keyring ]] || die "$keyring is missing: install debian-archive-keyring"

# The Debian archive that this machine's apt already uses: the first URI of
# a source for the main archive (not the security archive), from either
# source format.
archive_uri() {
  local f line uri
  for f in /etc/apt/sources.list.d/*.sources; do
    [[ -r $f ]] || continue
    # deb822: a stanza's URIs line; skip stanzas of the security archive.
    awk '
      /^[[:space:]]*$/ { if (uri != "" && !sec) { print uri; exit } uri=""; sec=0; next }
      /^URIs:/ { uri=$2 }
      /^Suites:.*-security/ { sec=1 }
      END { if (uri != "" && !sec) print uri }
    ' "$f"
  done
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [[ -r $f ]] || continue
    while read -r line; do
      [[ $line =~ ^deb[[:space:]] ]] || continue
      [[ $line == *-security* ]] && continue
      uri=$(sed -E 's/^deb[[:space:]]+(\[[^]]*\][[:space:]]+)?([^[:space:]]+).*/\2/' <<<"$line")
      echo "$uri"
    done <"$f"
  done
}
archive=$(archive_uri | grep -E '^(https?|file):' | head -n1 || true)
[[ -n $archive ]] || die "found no Debian archive in /etc/apt/sources.list{,.d}: add one, or install Unicorn 2.1.1 into $prefix by hand"

say "fetching Unicorn $version (Debian $suite) from $archive into $prefix"
mkdir -p "$aptdir"/{lists/partial,cache/archives/partial,etc/preferences.d,etc/apt.conf.d} "$aptdir/download"
echo "deb [signed-by=$keyring] $archive $suite main" >"$aptdir/etc/sources.list"
: >"$aptdir/status"
apt_opts=(
  -o "Dir::Etc::SourceList=$aptdir/etc/sources.list"
  -o "Dir::Etc::SourceParts=$aptdir/etc/sources.list.d"
  -o "Dir::Etc::Parts=$aptdir/etc/apt.conf.d"
  -o "Dir::Etc::PreferencesParts=$aptdir/etc/preferences.d"
  -o "Dir::Etc::Preferences=$aptdir/etc/preferences"
  -o "Dir::State::Lists=$aptdir/lists"
  -o "Dir::State::status=$aptdir/status"
  -o "Dir::Cache=$aptdir/cache"
  -o "APT::Sandbox::User=$(id -un)"
  -o "Debug::NoLocking=1"
  -q
)
mkdir -p "$aptdir/etc/sources.list.d"
apt-get "${apt_opts[@]}" update >"$aptdir/update.log" 2>&1 ||
  { cat "$aptdir/update.log" >&2; die "apt-get update of $suite from $archive failed (log above)"; }

for p in "${debs[@]}"; do
  have=$(apt-cache "${apt_opts[@]}" madison "$p" 2>/dev/null | awk -F'|' '{gsub(/ /,"",$2); print $2}' | sort -u | paste -sd' ' -)
  [[ " $have " == *" $version "* ]] ||
    die "the archive's $suite no longer has $p $version (it has: ${have:-nothing}); pin the version it has in scripts/install-unicorn.sh after checking it"
done

rm -f "$aptdir/download"/*.deb
(cd "$aptdir/download" && apt-get "${apt_opts[@]}" download "${debs[@]/%/=$version}") ||
  die "apt-get download of ${debs[*]} $version failed"

rm -rf "$prefix.new"
mkdir -p "$prefix.new"
for deb in "$aptdir/download"/*.deb; do
  dpkg-deb -x "$deb" "$prefix.new"
done
[[ -e $prefix.new/usr/include/unicorn/unicorn.h ]] || die "the packages did not hold unicorn/unicorn.h"
ls "$prefix.new"/usr/lib/*/libunicorn.so.2* >/dev/null 2>&1 || die "the packages did not hold libunicorn.so.2"
echo "$version" >"$prefix.new/.installed"
rm -rf "$prefix"
mv "$prefix.new" "$prefix"
say "Unicorn $version is in $prefix"
