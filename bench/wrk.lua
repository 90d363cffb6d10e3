-- wrk script for bench/run: a POST body when BENCH_BODY_FILE names one, and one summary line
-- that bench/run reads (latencies in microseconds).
--
-- With BENCH_DOWN_FILE and BENCH_UP_FILE instead (bodies naming their monitor "@MONITOR@"),
-- every request names a monitor of its own: each wrk thread has BENCH_MONITORS monitors
-- (default 1000), sends a down for each of them in turn, then an up for each, and so on, so
-- that every monitor goes down and up again as Kuma would report it. Without BENCH_UP_FILE
-- every request is a down. The monitors are named BENCH_PREFIX-THREAD-NUMBER (prefix
-- "accept"), so that two wrk runs at once can send for monitors of their own.
local placeholder = "@MONITOR@"

local function readFile(path)
  local f = assert(io.open(path, "rb"))
  local text = f:read("*a")
  f:close()
  return text
end

-- The body cut around each placeholder, so a request is a few concatenations.
local function cutAtPlaceholders(text)
  local parts = {}
  local from = 1
  while true do
    local at, last = string.find(text, placeholder, from, true)
    if not at then break end
    parts[#parts + 1] = string.sub(text, from, at - 1)
    from = last + 1
  end
  parts[#parts + 1] = string.sub(text, from)
  assert(#parts > 1, "no " .. placeholder .. " in the body")
  return parts
end

local bodyFile = os.getenv("BENCH_BODY_FILE")
local downFile = os.getenv("BENCH_DOWN_FILE")
local upFile = os.getenv("BENCH_UP_FILE")
local threadCount = 0

if downFile and downFile ~= "" then
  local down = cutAtPlaceholders(readFile(downFile))
  local events = { down, down }
  if upFile and upFile ~= "" then events[2] = cutAtPlaceholders(readFile(upFile)) end
  local prefix = os.getenv("BENCH_PREFIX") or ""
  if prefix == "" then prefix = "accept" end
  local monitors = tonumber(os.getenv("BENCH_MONITORS") or "") or 1000
  local headers = { ["Content-Type"] = "application/json" }
  local next, kind = 0, 1

  function setup(thread)
    thread:set("thread_id", threadCount)
    threadCount = threadCount + 1
  end

  function request()
    local name = string.format("%s-%02d-%06d", prefix, thread_id or 0, next)
    local parts = events[kind]
    next = next + 1
    if next == monitors then next, kind = 0, 3 - kind end
    return wrk.format("POST", nil, headers, table.concat(parts, name))
  end
elseif bodyFile and bodyFile ~= "" then
  wrk.method = "POST"
  wrk.body = readFile(bodyFile)
  wrk.headers["Content-Type"] = "application/json"
end

function done(summary, latency, requests)
  local e = summary.errors
  io.write(string.format(
    "bench: requests=%d duration_us=%d p50_us=%.0f p99_us=%.0f status_errors=%d socket_errors=%d\n",
    summary.requests, summary.duration, latency:percentile(50), latency:percentile(99),
    e.status, e.connect + e.read + e.write + e.timeout))
end
