-- Makes every wrk request a POST of the JSON body in the file named by
-- $QARN_BENCH_BODY, with the host's token of $QARN_BENCH_TOKEN when set.
local file = assert(io.open(os.getenv("QARN_BENCH_BODY"), "rb"))
wrk.method = "POST"
wrk.body = file:read("*a")
wrk.headers["Content-Type"] = "application/json"
local token = os.getenv("QARN_BENCH_TOKEN")
if token ~= nil and token ~= "" then wrk.headers["Authorization"] = "Bearer " .. token end
file:close()
