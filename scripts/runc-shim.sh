#!/usr/bin/env bash
# Test engine only. Runs runc unchanged after removing CAP_SYS_RESOURCE from the capability
# sets of the container's bundle: privileged containers ask for every capability, and runc
# refuses to start them where the capability bounding set lacks that one (sandboxes, some CI
# machines). scripts/start-services.sh registers this as the engine's default runtime only
# when the bounding set lacks the capability.
set -u
bundle=
prev=
for a in "$@"; do
  case "$prev" in --bundle|-b) bundle=$a ;; esac
  case "$a" in --bundle=*) bundle=${a#--bundle=} ;; esac
  prev=$a
done
if [ -n "$bundle" ] && [ -f "$bundle/config.json" ]; then
  tmp=$(mktemp "$bundle/config.json.XXXXXX")
  if jq '(.process.capabilities // {}) as $c
         | if $c == {} then . else
             .process.capabilities |= with_entries(.value |= map(select(. != "CAP_SYS_RESOURCE")))
           end' "$bundle/config.json" >"$tmp"; then
    mv -f "$tmp" "$bundle/config.json"
  else
    rm -f "$tmp"
  fi
fi
exec runc "$@"
