# Sourced by scripts/run.sh: finds the demo's vendor port, tells whether it
# is free, starts the demo's sample vendor and makes sure that it is the one
# the launcher will reach.

# How long the vendor may take to listen before the demo gives up.
readonly VENDOR_START_SECONDS=10

# demo_vendor_port PRESETS_FILE
# The port on 127.0.0.1 that the demo build names as its vendor's server
# ("LAUNCHER_VENDOR_API_HOST": "127.0.0.1:<port>" in the demo preset), where
# its sample vendor listens; nothing when the file names none. Read with sed:
# before the set-up, a fresh machine may have no other reader of JSON.
demo_vendor_port() {
  sed -n '/"LAUNCHER_VENDOR_API_HOST": *"127\.0\.0\.1:[0-9][0-9]*"/{
    s/.*"LAUNCHER_VENDOR_API_HOST": *"127\.0\.0\.1:\([0-9][0-9]*\)".*/\1/p
    q
  }' "$1"
}

# port_taken PORT
# Succeeds when a program accepts connections on 127.0.0.1:PORT, or does not
# answer within a few seconds (a listener whose queue is full): bash's own
# /dev/tcp, since curl may not be installed yet.
port_taken() {
  local rc=0
  timeout 3 bash -c 'exec 3<>"/dev/tcp/127.0.0.1/$0"' "$1" 2>/dev/null || rc=$?
  [ "$rc" -ne 1 ]
}

# start_sample_vendor BUILD_DIR PORT LOG
# Starts BUILD_DIR's sample vendor on 127.0.0.1:PORT, serving the folder
# BUILD_DIR/demo-vendor with its output in LOG, and sets vendor_pid. Any web
# server on the port answers HTTP; ready therefore means that the vendor
# itself says it listens, and that the port then answers the manifest of its
# folder. Otherwise it says why on stderr (the vendor's own words when the
# vendor ended), leaves no vendor running and fails.
start_sample_vendor() {
  local build="$1" port="$2" log="$3"
  local folder="$build/demo-vendor"
  # The vendor must not hold a lock the caller keeps on descriptor 9.
  "$build/tools/sample-vendor" serve "$folder" --port "$port" >"$log" 2>&1 9>&- &
  vendor_pid=$!
  local deadline=$((SECONDS + VENDOR_START_SECONDS))
  until grep -q '^sample vendor: serving ' "$log"; do
    if ! kill -0 "$vendor_pid" 2>/dev/null; then
      echo "run.sh: the sample vendor could not start:" >&2
      sed 's/^/  /' "$log" >&2
      return 1
    fi
    if [ "$SECONDS" -ge "$deadline" ]; then
      echo "run.sh: the sample vendor did not listen within $VENDOR_START_SECONDS seconds (log: $log)" >&2
      stop_sample_vendor
      return 1
    fi
    sleep 0.1
  done
  local url="http://127.0.0.1:$port/web/platform/getManifest"
  if ! cmp -s <(printf '{"code":0,"data":'; cat "$folder/manifest.json"; printf '}') \
              <(curl -s --noproxy '*' --max-time 5 "$url"); then
    echo "run.sh: $url does not answer the sample vendor's manifest; another program seems to take its requests." >&2
    stop_sample_vendor
    return 1
  fi
}

stop_sample_vendor() {
  kill "$vendor_pid" 2>/dev/null || true
  wait "$vendor_pid" 2>/dev/null || true
}
