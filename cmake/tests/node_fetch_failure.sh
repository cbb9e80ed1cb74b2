#!/usr/bin/env bash
# When Node.js 20 must be fetched and the registry refuses, the configure
# step says npm's own reason. A registry on 127.0.0.1 that answers 404 to
# everything stands in for the npm registry; a Node.js that calls itself 18
# makes the fetch necessary.
#   node_fetch_failure.sh CMAKE SOURCE_DIR
set -euo pipefail
cmake=$1
source_dir=$2
work=$(mktemp -d)
trap 'kill "$server" 2>/dev/null || true; rm -rf "$work"' EXIT

mkfifo "$work/port"
/usr/bin/python3 - "$work/port" <<'PY' &
import http.server, sys
class NotHere(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = b'{"error":"Not found"}'
        self.send_response(404)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass
server = http.server.HTTPServer(("127.0.0.1", 0), NotHere)
with open(sys.argv[1], "w") as f:
    f.write(str(server.server_port))
server.serve_forever()
PY
server=$!
port=$(cat "$work/port")

real_node=$(command -v node)
cat > "$work/node" <<SH
#!/bin/sh
if [ "\$1" = "--version" ]; then echo v18.19.0; exit 0; fi
exec "$real_node" "\$@"
SH
chmod +x "$work/node"

mkdir "$work/project"
cat > "$work/project/CMakeLists.txt" <<CM
cmake_minimum_required(VERSION 3.25)
project(node_fetch NONE)
list(APPEND CMAKE_MODULE_PATH "$source_dir/cmake")
include(MivoNode)
CM

set +e
output=$(env npm_config_registry="http://127.0.0.1:$port/" npm_config_cache="$work/npm-cache" \
  npm_config_fetch_retries=0 npm_config_update_notifier=false \
  "$cmake" -S "$work/project" -B "$work/build" -DMIVO_SYSTEM_NODE="$work/node" 2>&1)
status=$?
set -e
echo "$output"
if [ "$status" -eq 0 ]; then
  echo "FAIL: the configure step succeeded without Node.js 20" >&2
  exit 1
fi
for said in "cannot fetch node-linux-" "npm exit code" "404 Not Found - GET http://127.0.0.1:$port/node-linux-"; do
  if ! grep -qF -- "$said" <<<"$output"; then
    echo "FAIL: the configure step does not say: $said" >&2
    exit 1
  fi
done
echo "PASS"
