#!/usr/bin/env bash
# The bash completion of completion/vorn, run as bash runs it: COMP_WORDS
# and COMP_CWORD set, _vorn called, COMPREPLY compared.
set -uo pipefail
source "$1"
failed=0
expect() {  # expect "what" "words..." -- "replies..."
  local what=$1; shift
  local words=() replies=()
  while [[ $1 != -- ]]; do words+=("$1"); shift; done
  shift
  replies=("$@")
  COMP_WORDS=("${words[@]}")
  COMP_CWORD=$((${#words[@]} - 1))
  COMPREPLY=()
  _vorn
  if [[ "${COMPREPLY[*]}" != "${replies[*]}" ]]; then
    echo "FAIL $what: got '${COMPREPLY[*]}', want '${replies[*]}'"
    failed=1
  fi
}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
touch holiday.jpg
mkdir phone-mnt
expect "common options and vorn_ls's own" vorn_ls - -- -h --help -V --version -q --quiet -b --bit-rate \
  -m --mode -l -H --human-readable -R --recursive --json
expect "vorn_ls's long-only option" vorn_ls --j -- --json
expect "vorn_rm's own" vorn_rm --r -- --recursive
expect "vorn_rm's -f" vorn_rm --f -- --force
expect "vorn_mv's own" vorn_mv --n -- --no-clobber
expect "vorn_put's --push" vorn_put --pu -- --push
expect "vorn_info's own" vorn_info --j -- --json
expect "vorn_backup's own" vorn_backup --o -- --only
expect "vorn_backup's parts" vorn_backup --skip m -- messages
expect "vorn_backup's DIR is a local folder" vorn_backup /dev/ttyUSB0 phone -- phone-mnt
expect "vorn_restore's own" vorn_restore --d -- --dry-run
expect "vorn_restore's --folder takes a value" vorn_restore --folder Pictures /dev/ttyUSB0 phone -- phone-mnt
expect "vorn_contacts's own, and none of the phone's" vorn_contacts - -- -h --help -V --version -o \
  --output --format
expect "vorn_contacts's formats" vorn_contacts --format c -- csv
expect "vorn_contacts's DIR is a local folder" vorn_contacts ph -- phone-mnt
expect "vorn_contacts's DIR after a format" vorn_contacts --format csv ph -- phone-mnt
expect "nothing after vorn_contacts's DIR" vorn_contacts phone-mnt ho --
expect "vorn_cp's own" vorn_cp -n - -- -h --help -V --version -q --quiet -b --bit-rate -m --mode -n \
  --no-clobber -r --recursive
expect "vorn_cp's options also after DEVICE" vorn_cp -n /dev/ttyUSB0 --no -- --no-clobber
expect "vorn_get's own" vorn_get --o -- --output
expect "vorn_mkdir's own" vorn_mkdir -p - -- -h --help -V --version -q --quiet -b --bit-rate -m --mode -p --parents
expect "a bit rate" vorn_ls -b 1152 -- 115200
expect "a mode" vorn_ls -m mo -- motorola
expect "a mode's value is no DEVICE" vorn_put --mode auto /dev/ttyUSB0 hol -- holiday.jpg
expect "vorn_put's LOCALFILE after DEVICE" vorn_put -q /dev/ttyUSB0 hol -- holiday.jpg
expect "nothing for a phone path" vorn_get /dev/ttyUSB0 hol --
expect "an option's value is no DEVICE" vorn_put -n x /dev/ttyUSB0 hol -- holiday.jpg
expect "each of vorn_put's LOCALs" vorn_put /dev/ttyUSB0 a.jpg hol -- holiday.jpg
expect "vorn_get's long-only options" vorn_get --sk -- --skip-existing
expect "a zone's value is no DEVICE" vorn_get --phone-tz UTC /dev/ttyUSB0 hol --
expect "vorn_mount's own" vorn_mount --cache- -- --cache-ttl --cache-size
expect "vorn_mount's MOUNTPOINT is a folder" vorn_mount -f /dev/ttyUSB0 ph -- phone-mnt
expect "vorn_mount's -o value is no DEVICE" vorn_mount -o ro /dev/ttyUSB0 ph -- phone-mnt
expect "an option after DEVICE" vorn_ls /dev/ttyUSB0 --j -- --json
expect "an option after an operand" vorn_put /dev/ttyUSB0 a.jpg - -- -h --help -V --version -q --quiet \
  -b --bit-rate -m --mode -n --name -r --recursive -u --update --phone-tz --push --verify
expect "vorn_put's LOCAL after an option after DEVICE" vorn_put /dev/ttyUSB0 -q hol -- holiday.jpg
expect "vorn_mount's MOUNTPOINT after an option" vorn_mount /dev/ttyUSB0 -f ph -- phone-mnt
exit $failed
