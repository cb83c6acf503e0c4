#!/bin/sh
# Fake log-gathering script of the update manager: records its arguments in
# $KAV_FAKE_DIR/gatherlogs.calls (TAB-separated), packs a small archive
# "DAK_KAV_Logs_<stamp>.tar.gz" with the real tar in its working directory
# and prints its name. $KAV_FAKE_DIR/gatherlogs.out, when present, is printed
# instead of the name (the archive is still made). With
# $KAV_FAKE_DIR/gatherlogs.size (a byte count) the archive is that many random
# bytes instead, and a copy of it is left as $KAV_FAKE_DIR/gatherlogs.archive.
if [ -n "${KAV_FAKE_DIR:-}" ]; then
    { first=1; for a in "$@"; do
        if [ $first -eq 1 ]; then printf '%s' "$a"; first=0; else printf '\t%s' "$a"; fi
    done; printf '\n'; } >> "$KAV_FAKE_DIR/gatherlogs.calls"
fi
stamp=$(date +%Y%m%d%H%M%S)_$$
name="DAK_KAV_Logs_$stamp.tar.gz"
if [ -n "${KAV_FAKE_DIR:-}" ] && [ -f "$KAV_FAKE_DIR/gatherlogs.size" ]; then
    head -c "$(cat "$KAV_FAKE_DIR/gatherlogs.size")" /dev/urandom > "$name"
    cp "$name" "$KAV_FAKE_DIR/gatherlogs.archive"
else
    echo "logs of $stamp" > "gatherlogs_$stamp.txt"
    tar -czf "$name" "gatherlogs_$stamp.txt"
    rm -f "gatherlogs_$stamp.txt"
fi
echo "Collecting logs"
if [ -n "${KAV_FAKE_DIR:-}" ] && [ -f "$KAV_FAKE_DIR/gatherlogs.out" ]; then
    cat "$KAV_FAKE_DIR/gatherlogs.out"
else
    echo "Logs are in $name"
fi
