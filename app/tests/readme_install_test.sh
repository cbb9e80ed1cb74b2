#!/bin/sh
# The README's "Installing" commands, run as written in a fresh home (no
# ~/.local/share/applications yet), must leave a launcher entry whose icon
# and program are files of the installed tree. Only the launcher's part of
# the tree is installed: the program itself is not needed for this.
# Arguments: README, build folder, cmake.
set -eu
readme=$1
build=$2
cmake=$3

home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT

# The indented lines of the section, up to the first paragraph after them.
commands=$(awk '/^## Installing/ { on = 1; next } /^## / { on = 0 } on && /^    / { sub(/^    /, ""); print; seen = 1; next } seen && on && NF { exit }' "$readme")
[ -n "$commands" ] || { echo "no commands in the README's Installing section"; exit 1; }

echo "$commands" | while IFS= read -r line; do
  case $line in
    "cmake --install build"*) line="$cmake --install \"$build\"${line#cmake --install build} --component launcher" ;;
  esac
  echo "+ $line"
  HOME=$home sh -ec "$line"
done

entry=$home/.local/share/applications/app.corvalent.mivo.desktop
[ -f "$entry" ] || { echo "no launcher entry at $entry"; exit 1; }
icon=$(sed -n 's/^Icon=//p' "$entry")
exec_line=$(sed -n 's/^Exec=//p' "$entry")
case $icon in
  /*) ;;
  *) echo "Icon=$icon is no path: the icons are not where an icon theme looks"; exit 1 ;;
esac
[ -s "$icon" ] || { echo "Icon=$icon is not installed"; exit 1; }
[ "$exec_line" = "$home/.local/opt/mivo/bin/mivo" ] || { echo "Exec=$exec_line is not the installed program"; exit 1; }
echo "launcher entry: Icon=$icon Exec=$exec_line"
