#!/usr/bin/env bash
# Many rigs through Prometheus and MQTT brokers: two simulated rigs ("north" and "south", two
# nodes each, with the same serials), each with its own `kelt-cli serve`.
#
# Prometheus (Debian's prometheus): one server scrapes both services every second with a site
# label each and evaluates the shipped alert rules. Checked through its HTTP API: the nodes of
# both sites come back, every rule evaluates without an error, a mains voltage pinned out of
# range on a south node fires the mains alert for that node alone, with the south node's label
# (as does serve's own rule of the same id, in kelt_alert_firing, when serve evaluates rules),
# and every expression of the shipped Grafana dashboard runs (the per-node ones return both
# sites). promtool checks the shipped rule file.
#
# MQTT (when this kelt-cli publishes to MQTT, serve --help lists --mqtt): each site's serve
# publishes to the site's own mosquitto, bridged (topic kelt/# out) to a central one, where both
# sites' state and availability topics arrive, and the south node's alert.
#
#   scripts/tests/many-rigs-test.sh KELT-CLI VORN-NODESIM
# Exit status 77 (skipped) when neither part can run here; a part that cannot run says why.
set -euo pipefail
cli=$1
nodesim=$2
tree=$(cd "$(dirname "$0")/../.." && pwd)
rules=$tree/packaging/prometheus/kelt-rules.yml
dashboard=$tree/packaging/grafana/kelt-dashboard.json
# shellcheck source=scripts/rig-devices.sh disable=SC1091
. "$tree/scripts/rig-devices.sh"

found() {
    local name
    for name; do
        command -v "$name" >/dev/null || [ -x "/usr/sbin/$name" ] || return 1
    done
}
prometheus_part=1
if ! found prometheus promtool curl jq; then
    echo "SKIPPED the Prometheus part: it needs prometheus, promtool (Debian's package" \
        "prometheus), curl and jq"
    prometheus_part=0
fi
mqtt_part=1
if ! "$cli" serve --help 2>/dev/null | grep -q -- '--mqtt\b'; then
    echo "SKIPPED the MQTT part: this kelt-cli serve does not publish to MQTT (no --mqtt)"
    mqtt_part=0
elif ! found mosquitto mosquitto_sub mosquitto_pub; then
    echo "SKIPPED the MQTT part: it needs mosquitto and mosquitto_sub, mosquitto_pub" \
        "(Debian's packages mosquitto, mosquitto-clients)"
    mqtt_part=0
fi
if ((!prometheus_part && !mqtt_part)); then
    exit 77
fi
PATH=$PATH:/usr/sbin

work=$(mktemp -d)
pids=()
cleanup() {
    local status=$? pid
    for pid in "${pids[@]}"; do
        kill "$pid" 2>/dev/null || true
    done
    wait 2>/dev/null || true
    if ((status != 0)); then
        for log in "$work"/*.log; do
            [ -f "$log" ] || continue
            echo "--- ${log##*/}" >&2
            tail -n 20 "$log" >&2
        done
    fi
    rm -rf "$work"
}
trap cleanup EXIT

fail() {
    echo "FAIL: $*" >&2
    exit 1
}
# Runs the command ($2...) until it succeeds, for at most $1 seconds.
eventually() {
    local end=$((SECONDS + $1))
    shift
    until "$@"; do
        ((SECONDS < end)) || return 1
        sleep 0.25
    done
}

# The servers listen on fixed ports of loopback addresses of their own, 127.A.B.1 to .9, picked
# at random so that tests running at the same time do not meet.
net=127.$((RANDOM % 250 + 1)).$((RANDOM % 250 + 1))
prom=http://$net.1:9090
central=$net.2

head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n' >"$work/token"
chmod 600 "$work/token"

# ---- brokers: one a site, each bridged to the central one ----------------------------------
broker() {  # NAME ADDRESS [BRIDGE LINES...]
    local name=$1 address=$2
    shift 2
    {
        echo "listener 1883 $address"
        echo "allow_anonymous true"
        echo "persistence false"
        echo "user $(id -un)"
        printf '%s\n' "$@"
    } >"$work/$name.conf"
    mosquitto -c "$work/$name.conf" >"$work/$name.log" 2>&1 &
    pids+=($!)
    eventually 10 mosquitto_pub -h "$address" -t kelt-test/up -n 2>/dev/null ||
        fail "mosquitto $name did not start on $address"
}
declare -A site_broker=([north]=$net.3 [south]=$net.4)
if ((mqtt_part)); then
    broker central "$central"
    for site in north south; do
        broker "$site" "${site_broker[$site]}" \
            "connection $site-to-central" "address $central:1883" "topic kelt/# out 1" \
            "cleansession true" "restart_timeout 1"
    done
    # What reaches the central broker from each site, from now on.
    for site in north south; do
        mosquitto_sub -h "$central" -t "kelt/$site/#" -v -W 60 >"$work/central-$site.txt" \
            2>"$work/central-$site-sub.log" &
        pids+=($!)
    done
fi

# ---- the rigs and their services ----------------------------------------------------------
declare -A port name
sims=()
serves=()
for site in north south; do
    labels=()
    [ "$site" = north ] || labels=(--label "South bay")
    "$nodesim" --nodes 2 --no-udp --usb "$work/$site" --control "$work/$site/control.sock" \
        "${labels[@]}" </dev/null >"$work/$site-nodesim.log" 2>&1 &
    pids+=($!)
    sims+=($!)
    name[$!]="the $site rig"
done
for site in north south; do
    eventually 10 grep -qs '^KELT_VIRTUAL_FTDI=' "$work/$site-nodesim.log" ||
        fail "the $site rig did not start"
    mqtt=()
    if ((mqtt_part)); then
        mqtt=(--mqtt "mqtt://${site_broker[$site]}:1883" --mqtt-site "$site")
    fi
    mkdir -p "$work/$site-home"
    KELT_VIRTUAL_FTDI=$(kelt_virtual_ftdi_value "$work/$site-nodesim.log") \
        HOME="$work/$site-home" XDG_RUNTIME_DIR="$work/$site-home" \
        XDG_CONFIG_HOME="$work/$site-home" XDG_DATA_HOME="$work/$site-home" \
        "$cli" serve --all --db "$work/$site.db" --listen 127.0.0.1:0 \
        --token-file "$work/token" --every 0.5 "${mqtt[@]}" \
        </dev/null >"$work/$site-serve.log" 2>&1 &
    pids+=($!)
    serves+=($!)
    name[$!]="serve of the $site rig"
done
for site in north south; do
    eventually 30 grep -qs 'serving http://' "$work/$site-serve.log" ||
        fail "serve of the $site rig did not start"
    port[$site]=$(sed -n 's#.*serving http://127\.0\.0\.1:\([0-9]*\)/.*#\1#p' \
        "$work/$site-serve.log")
done
# South's node 2 (serial 400218, as north's node 2) on a low mains from now on.
"$nodesim" ctl "$work/south/control.sock" set 2 mains 200 >/dev/null

# ---- Prometheus -----------------------------------------------------------------------------
query() {  # EXPRESSION: the API's answer, status success
    local answer
    answer=$(curl -fsS "$prom/api/v1/query" --data-urlencode "query=$1") || return 1
    jq -e '.status == "success"' <<<"$answer" >/dev/null || return 1
    printf '%s' "$answer"
}
# Whether EXPRESSION returns series of both sites.
both_sites() {
    local answer
    answer=$(query "$1") || return 1
    jq -e '[.data.result[].metric.site] | unique == ["north", "south"]' <<<"$answer" >/dev/null
}

if ((prometheus_part)); then
    promtool check rules "$rules" >"$work/promtool.log" 2>&1 ||
        fail "promtool check rules: $(cat "$work/promtool.log")"

    cat >"$work/prometheus.yml" <<EOF
global:
  scrape_interval: 1s
  scrape_timeout: 1s
  evaluation_interval: 1s
rule_files:
  - $rules
scrape_configs:
  - job_name: kelt
    authorization:
      credentials_file: $work/token
    static_configs:
      - targets: ['127.0.0.1:${port[north]}']
        labels: {site: north}
      - targets: ['127.0.0.1:${port[south]}']
        labels: {site: south}
EOF
    prometheus --config.file="$work/prometheus.yml" --storage.tsdb.path="$work/tsdb" \
        --web.listen-address="$net.1:9090" --log.level=warn >"$work/prometheus.log" 2>&1 &
    pids+=($!)
    eventually 20 curl -fsS "$prom/-/ready" -o /dev/null 2>/dev/null ||
        fail "prometheus did not start"

    nodes_up() {
        local answer
        answer=$(query 'kelt_node_up == 1') || return 1
        jq -e '[.data.result[].metric | .site + " " + .serial] | sort ==
               ["north 400217", "north 400218", "south 400217", "south 400218"]' \
            <<<"$answer" >/dev/null
    }
    eventually 30 nodes_up || fail "kelt_node_up: $(query kelt_node_up)"
    echo "PASS: Prometheus has both sites' nodes up"

    # Every rule evaluated, none with an error (a join that meets two matches, say).
    rules_ok() {
        curl -fsS "$prom/api/v1/rules" >"$work/rules.json" || return 1
        ! jq -e '[.data.groups[].rules[] | select(.health == "err")] | length > 0' \
            "$work/rules.json" >/dev/null || fail "rules with errors: $(jq -c \
            '[.data.groups[].rules[] | select(.health == "err") | {name, lastError}]' \
            "$work/rules.json")"
        jq -e '[.data.groups[].rules[]] | length > 0 and all(.health == "ok")' \
            "$work/rules.json" >/dev/null
    }
    eventually 20 rules_ok || fail "rules not evaluated: $(cat "$work/rules.json")"
    echo "PASS: every alert rule evaluates without an error"

    mains_alert() {
        curl -fsS "$prom/api/v1/alerts" >"$work/alerts.json" || return 1
        jq -e '[.data.alerts[] | select(.labels.alertname == "KeltMainsOutOfRange")] |
               length == 1 and .[0].state == "firing" and .[0].labels.site == "south" and
               .[0].labels.serial == "400218" and .[0].labels.label == "South bay" and
               .[0].labels.rule == "mains-range"' "$work/alerts.json" >/dev/null
    }
    eventually 30 mains_alert || fail "mains alert: $(jq -c '.data.alerts' "$work/alerts.json")"
    echo "PASS: the mains alert fires for south's node 400218 alone, with its label"
    # serve's own rule of the same id agrees.
    own_alert() {
        local answer
        answer=$(query 'kelt_alert_firing{rule="mains-range"}') || return 1
        jq -e '[.data.result[].metric | .site + " " + .serial] == ["south 400218"]' \
            <<<"$answer" >/dev/null
    }
    eventually 15 own_alert || fail "serve's own mains alert:" \
        "$(query 'kelt_alert_firing{rule="mains-range"}')"
    echo "PASS: serve's own mains-range rule fires for the same node"

    # The dashboard's variables for all sites and nodes, as Grafana fills them in.
    # shellcheck disable=SC2016  # the variables' names, literally
    dashboard_query() {
        local expr=$1
        expr=${expr//'$site'/.*}
        expr=${expr//'$serial'/.*}
        expr=${expr//'$__rate_interval'/5s}
        expr=${expr//'$__range'/1h}
        if [[ $expr == *serial=~* && $expr != *kelt_alert_firing* ]]; then
            eventually 10 both_sites "$expr" || fail "dashboard: no series of both sites from" \
                "$expr: $(query "$expr" || curl -sS "$prom/api/v1/query" \
                --data-urlencode "query=$expr")"
        else
            query "$expr" >/dev/null || fail "dashboard: $expr: $(curl -sS \
                "$prom/api/v1/query" --data-urlencode "query=$expr")"
        fi
    }
    mapfile -t exprs < <(jq -r '.. | objects | .expr? // empty' "$dashboard")
    ((${#exprs[@]} > 0)) || fail "no expressions in $dashboard"
    for expr in "${exprs[@]}"; do
        dashboard_query "$expr"
    done
    sites=$(curl -fsSG "$prom/api/v1/label/site/values" --data-urlencode 'match[]=kelt_node_info' |
        jq -c '.data') || fail "the site variable's values"
    [ "$sites" = '["north","south"]' ] || fail "the site variable's values: $sites"
    echo "PASS: the dashboard's ${#exprs[@]} expressions run"
fi

# ---- MQTT -----------------------------------------------------------------------------------
if ((mqtt_part)); then
    arrived() {
        local site serial
        for site in north south; do
            for serial in 400217 400218; do
                grep -q "^kelt/$site/$serial/state {" "$work/central-$site.txt" || return 1
                grep -qx "kelt/$site/$serial/availability online" "$work/central-$site.txt" ||
                    return 1
            done
        done
    }
    eventually 30 arrived || fail "the central broker did not get both sites' topics:" \
        "$(cut -c1-120 "$work"/central-*.txt)"
    echo "PASS: both sites' state and availability arrive at the central broker"
    # The south node's mains alert.
    eventually 30 grep -q '^kelt/south/400218/alert {.*"mains-range"' \
        "$work/central-south.txt" || fail "no mains alert of south's 400218 at the centre:" \
        "$(grep /alert "$work"/central-*.txt)"
    ! grep -q /alert "$work/central-north.txt" ||
        fail "alerts of north: $(grep /alert "$work/central-north.txt")"
    echo "PASS: the south node's alert arrives at the central broker"
fi

# The services and then the rigs end cleanly when asked to (a sanitizer's report would not).
for pid in "${serves[@]}" "${sims[@]}"; do
    kill "$pid"
    status=0
    wait "$pid" || status=$?
    ((status == 0)) || fail "${name[$pid]} ended with status $status"
done
