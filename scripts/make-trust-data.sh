#!/usr/bin/env bash
# Makes the project's own test trust data once; the results are committed.
#
#   resources/test/sign/       the two RSA public keys, the per-version lists of
#                              the older update-manager fixture trees and the
#                              unsigned-components list
#   resources/test/norvtools/  the four accepted OpenPGP signer keys
#   tests/fixtures/trust/      the private halves (test use only) and a foreign
#                              signer that no build accepts
#   tests/fixtures/dak/<ver>/  the older update-manager fixture trees
#   tests/fixtures/components/ unsigned fixture components named by the list
#
# A release build points KAV_TRUST_DIR at the maker's data instead; that data
# is never committed. Rerunning this script replaces every key, so all
# signatures made with the old ones stop verifying.
set -euo pipefail
cd "$(dirname "$0")/.."

SIGN=resources/test/sign
NORV=resources/test/norvtools
PRIV=tests/fixtures/trust
TREES=tests/fixtures/dak
COMPS=tests/fixtures/components
VERSIONS=(740 741 742 750 751 752 753)
OLDER_FILES=(gatherlogs.sh x64/kelocfg x64/norvdak_bin_x64 x64/norvdak_service_x64
             x64/norvdak_drop_table_x64 x64/libkelocfg64.so x64/norvdak_migration_x64)

WORK=$(mktemp -d)
export GNUPGHOME=$WORK/gnupg HOME=$WORK/home
mkdir -m 700 "$GNUPGHOME" "$HOME"
cleanup() { gpgconf --kill all >/dev/null 2>&1 || true; rm -rf "$WORK"; }
trap cleanup EXIT

rm -rf "$SIGN" "$NORV" "$PRIV" "$TREES" "$COMPS"
mkdir -p "$SIGN" "$NORV" "$PRIV/gpg" "$TREES" "$COMPS"

# --- RSA pairs for the update manager's signed hash files -------------------
openssl genrsa -out "$PRIV/KELO5.key" 4096 2>/dev/null
openssl genrsa -out "$PRIV/NEWKELO5.key" 4096 2>/dev/null
openssl rsa -in "$PRIV/KELO5.key" -RSAPublicKey_out 2>/dev/null | sed 's/$/\r/' > "$SIGN/KELO5.rsa"
{
  openssl rsa -in "$PRIV/NEWKELO5.key" -pubout 2>/dev/null
  openssl req -new -key "$PRIV/NEWKELO5.key" -subj "/O=kav test/CN=kav test update-manager signer" 2>/dev/null
} > "$SIGN/NEWKELO5.pem"

# --- older update-manager fixture trees and their lists ----------------------
for v in "${VERSIONS[@]}"; do
  for f in "${OLDER_FILES[@]}"; do
    mkdir -p "$TREES/$v/$(dirname "$f")"
    printf 'test fixture of update manager %s: %s\n' "$v" "$f" > "$TREES/$v/$f"
  done
  (cd "$TREES/$v" && sha512sum "${OLDER_FILES[@]}") > "$SIGN/dak$v.sha512"
done

# --- unsigned fixture components --------------------------------------------
# "a.scexe" is the end of "bios_a.scexe"; "dual.scexe" is listed with two
# digests (its committed content and "dual.scexe second build\n"); one line
# repeats an earlier line; the RPM carries no signature.
printf 'firmware fixture\n' > "$COMPS/bios_a.scexe"
printf 'short name fixture\n' > "$COMPS/a.scexe"
printf 'dual.scexe first build\n' > "$COMPS/dual.scexe"
printf 'driver fixture\n' > "$COMPS/driver.zip"
mkdir -p "$WORK/rpm/SPECS"
cat > "$WORK/rpm/SPECS/unsigned.spec" <<'EOF'
Name: kavunsigned
Version: 1.0
Release: 1
Summary: unsigned test fixture component
License: none
BuildArch: noarch
%description
Unsigned test fixture component.
%install
mkdir -p %{buildroot}/opt/kavunsigned
echo unsigned > %{buildroot}/opt/kavunsigned/readme.txt
%files
/opt/kavunsigned/readme.txt
EOF
rpmbuild -bb --quiet --define "_topdir $WORK/rpm" "$WORK/rpm/SPECS/unsigned.spec" >/dev/null
cp "$WORK/rpm/RPMS/noarch/kavunsigned-1.0-1.noarch.rpm" "$COMPS/kavunsigned-1.0-1.noarch.rpm"
second=$(printf 'dual.scexe second build\n' | sha512sum | cut -d' ' -f1)
(
  cd "$COMPS"
  sha512sum bios_a.scexe
  sha512sum dual.scexe
  sha512sum kavunsigned-1.0-1.noarch.rpm
  sha512sum a.scexe
  printf '%s  dual.scexe\n' "$second"
  sha512sum bios_a.scexe
  sha512sum driver.zip
) > "$SIGN/zrxUnsignedComponents.sha512"
# The benchmark's components (made at run time, never committed): 8 MiB of
# "kav bench component NN" lines each, every one listed on two identical lines.
for i in $(seq -w 0 19); do
  line="$(head -c 8388608 < <(yes "kav bench component $i") | sha512sum | cut -d' ' -f1)  bench_component_$i.scexe"
  printf '%s\n%s\n' "$line" "$line" >> "$SIGN/zrxUnsignedComponents.sha512"
done

# --- OpenPGP signer keys -------------------------------------------------------
gen_key() {
  gpg --batch --quiet --passphrase '' --quick-gen-key "$1" rsa2048 sign never 2>/dev/null
  gpg --with-colons --list-keys "$1" 2>/dev/null | awk -F: '$1 == "pub" { print $5; exit }'
}
for n in 1 2 3 4; do
  id=$(gen_key "kav test signer $n <signer$n@kav.test>")
  short=${id: -8}
  gpg --armor --emit-version --export "$id" > "$NORV/$short.pub"
  gpg --armor --export-secret-keys "$id" > "$PRIV/gpg/$short.sec.asc"
done
id=$(gen_key "kav foreign signer <foreign@kav.test>")
gpg --armor --export-secret-keys "$id" > "$PRIV/gpg/foreign.sec.asc"

# The package names that rpm gives the keys must be those the build derives.
rpm --import "$NORV"/*.pub
rpm -q gpg-pubkey | sort > "$WORK/imported"
echo "Made the test trust data; rpm names the signer keys:"
cat "$WORK/imported"
