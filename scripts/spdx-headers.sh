#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Puts the licence's SPDX line at the head of every tracked source file that lacks it, in
# the file's own comment form (after a #! line or an HTML doctype). Run it again after a
# merge: a file that has the line is left alone. Bundled files (web/vendor/) keep theirs.
set -euo pipefail
cd "$(dirname "$0")/.."
readonly id="SPDX-License-Identifier: Apache-2.0"

comment_for() {
  case "$1" in
    *.cpp | *.h | *.h.in | *.js | *.mjs) echo "// ${id}" ;;
    *.css) echo "/* ${id} */" ;;
    *.html) echo "<!-- ${id} -->" ;;
    CMakeLists.txt | */CMakeLists.txt | *.cmake | *.cmake.in | *.pc.in | *.sh | *.py | *.toml | *.conf | \
      *.service.in | .ci/run | debian/rules) echo "# ${id}" ;;
    *) ;;
  esac
}

changed=0
while IFS= read -r -d '' file; do
  case "${file}" in web/vendor/* | fuzz/corpus/* | examples/captures/* | tests/ovt/golden/*) continue ;; esac
  line=$(comment_for "${file}")
  [ -n "${line}" ] || continue
  head -n 3 "${file}" | grep -q "SPDX-License-Identifier" && continue
  first=$(head -n 1 "${file}")
  if [[ "${first}" == '#!'* || "${first}" == '<!DOCTYPE'* || "${first}" == '<!doctype'* ]]; then
    { printf '%s\n%s\n' "${first}" "${line}"; tail -n +2 "${file}"; } >"${file}.spdx"
  else
    { printf '%s\n' "${line}"; cat "${file}"; } >"${file}.spdx"
  fi
  chmod --reference="${file}" "${file}.spdx"
  mv "${file}.spdx" "${file}"
  changed=$((changed + 1))
done < <(git ls-files -z)
echo "SPDX line added to ${changed} files"
