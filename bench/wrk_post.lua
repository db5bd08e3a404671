-- Makes every wrk request a POST of the JSON body in the file named by
-- $QARN_BENCH_BODY.
local file = assert(io.open(os.getenv("QARN_BENCH_BODY"), "rb"))
wrk.method = "POST"
wrk.body = file:read("*a")
wrk.headers["Content-Type"] = "application/json"
file:close()
