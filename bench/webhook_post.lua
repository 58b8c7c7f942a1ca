-- wrk script: POSTs one text-webhook message over and over.
-- Arguments after "--": SENDER [LIMIT]. With LIMIT, each thread stops after
-- LIMIT answers (a run that must stay within the conversation queue); wrk
-- itself still waits out its duration, so the rate is then taken from the
-- threads' own clocks.
-- Ends with one line for bench/webhook_load.sh to read:
--   RESULT requests=N seconds=S rps=R p50_us=N p99_us=N non2xx=N socket_errors=N
local ffi = require("ffi")
ffi.cdef [[
  typedef struct { long tv_sec; long tv_nsec; } bench_timespec;
  int clock_gettime(int clock_id, bench_timespec *tp);
]]
local CLOCK_MONOTONIC = 1

local function now_us()
  local t = ffi.new("bench_timespec")
  ffi.C.clock_gettime(CLOCK_MONOTONIC, t)
  return tonumber(t.tv_sec) * 1e6 + tonumber(t.tv_nsec) / 1e3
end

local threads = {}

function setup(thread)
  threads[#threads + 1] = thread
end

local limit
local answered = 0

function init(args)
  local sender = args[1] or error("usage: wrk -s webhook_post.lua URL -- SENDER [LIMIT]")
  wrk.method = "POST"
  wrk.headers["Content-Type"] = "application/json"
  wrk.body = string.format('{"sender":"%s","message":"hi"}', sender)
  limit = tonumber(args[2])
  -- started_us and finished_us are globals: done() reads them with thread:get().
  started_us = now_us()
  -- Without a limit wrk need not hand answers to Lua, which keeps it fast.
  if not limit then response = nil end
end

function response()
  answered = answered + 1
  if answered == limit then
    finished_us = now_us()
    wrk.thread:stop()
  end
end

-- Seconds from the first thread's start to the last thread's stop, or nil
-- when the threads ran for wrk's whole duration.
local function limited_seconds()
  local first, last
  for _, thread in ipairs(threads) do
    local started, finished = thread:get("started_us"), thread:get("finished_us")
    if not finished then return nil end
    first = math.min(first or started, started)
    last = math.max(last or finished, finished)
  end
  return (last - first) / 1e6
end

function done(summary, latency)
  local e = summary.errors
  local seconds = limited_seconds() or summary.duration / 1e6
  io.write(string.format("RESULT requests=%d seconds=%.3f rps=%.0f p50_us=%d p99_us=%d non2xx=%d socket_errors=%d\n",
    summary.requests, seconds, summary.requests / seconds, latency:percentile(50), latency:percentile(99),
    e.status, e.connect + e.read + e.write + e.timeout))
end
