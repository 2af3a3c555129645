#include "internal/server/server.h"

namespace vemo::server {

namespace {

// A placeholder until the web interface lands: a page of its own origin
// that reads the status route, so the server can be tried in a browser.
constexpr std::string_view kPage = R"html(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>VE MO</title>
<style>
body { font-family: system-ui, sans-serif; margin: 3rem auto; max-width: 40rem; color: #222; }
pre { background: #f4f4f4; padding: 1rem; overflow: auto; }
</style>
</head>
<body>
<h1>VE MO</h1>
<p>The web interface is not part of this build yet. The server is running; its status:</p>
<pre id="status">loading…</pre>
<script>
fetch("/api/status").then(r => r.json()).then(s => {
  document.getElementById("status").textContent = JSON.stringify(s, null, 2);
}).catch(e => { document.getElementById("status").textContent = "status unavailable: " + e; });
</script>
</body>
</html>
)html";

}  // namespace

std::string_view indexPage() { return kPage; }

}  // namespace vemo::server
