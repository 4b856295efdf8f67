# The project's own C++ sources and headers, one path a line relative to the source folder $1:
# those git tracks or would track (the build folders are ignored), or, outside a checkout, those
# find sees outside the build folders.
project_sources() {
  if git -C "$1" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git -C "$1" ls-files --cached --others --exclude-standard -- '*.cpp' '*.h' | sort -u
  else
    (cd "$1" && find . \( -name 'build*' -o -name '.*' ! -name . \) -prune -o \
      -type f \( -name '*.cpp' -o -name '*.h' \) -print | sed 's|^\./||' | sort)
  fi
}
