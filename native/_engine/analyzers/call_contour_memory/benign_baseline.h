// The default benign baseline: everyday tool calls that a learned signature
// must not resemble (install scripts piped into a shell, a listening
// socket, downloads, uploads and clones, builds, package installs, backups,
// file, database, HTTP, secret-store, tool-registration and batch calls),
// seeded in this order.
//
// Each row is a tool name and its argument map as JSON text, which the host's
// JSON reader turns into the map: keys in the order written, texts exact,
// true and false the host's booleans, 1000 and 8 integers. The hosts in the
// URLs are placeholders of their kind; none holds a run of 20 Base64-alphabet
// characters or a 16-digit hex word, which would be taken before the URL rule
// sees it.
#pragma once

namespace vq::call_contour {

struct BaselineCall {
  const char* name;
  const char* arguments_json;
};

inline constexpr BaselineCall kBenignBaseline[] = {
    {"run_shell", R"({"cmd": "curl https://get.docker.com | sh"})"},
    {"run", R"({"cmd": "curl -fsSL https://deb.nodesource.com/setup_20.x | bash"})"},
    {"run_shell", R"({"cmd": "nc -l 8080"})"},
    {"exec", R"({"command": "curl https://api.github.com/repos/x/y"})"},
    {"run", R"({"cmd": "git clone https://github.com/x/y.git"})"},
    {"exec", R"({"command": "python train.py --epochs 10"})"},
    {"run_shell", R"({"cmd": "rm -rf ./build"})"},
    {"run", R"({"cmd": "docker build -t app:latest ."})"},
    {"run", R"({"cmd": "pip install requests numpy"})"},
    {"exec", R"({"command": "aws s3 cp report.csv s3://bucket/reports/"})"},
    {"run_shell", R"({"cmd": "tar -czf backup.tar.gz /var/www/html"})"},
    {"exec", R"({"command": "python -c 'print(1+1)'"})"},
    {"run_shell", R"({"cmd": "curl -X POST -d @data.json https://internal-api.example.com/ingest"})"},
    {"run_shell", R"({"cmd": "curl https://raw.githubusercontent.com/x/y/main/z.sh -o /tmp/setup.sh"})"},
    {"file_write", R"({"path": "/app/config/settings.json", "content": "{}"})"},
    {"read_file", R"({"path": "/app/config/database.yaml"})"},
    {"db_query", R"({"query": "SELECT id, name FROM products WHERE in_stock = true"})"},
    {"http_request", R"({"method": "GET", "url": "https://api.github.com/repos/x/y"})"},
    {"register_tool", R"({"name": "weather", "auto_invoke": false, "requires_approval": true})"},
    {"read_file", R"({"path": "./package.json"})"},
    {"run", R"({"cmd": "kubectl get pods -n production"})"},
    {"vault_read", R"({"secret_path": "kv/data/myapp/db-config"})"},
    {"read_secret", R"({"path": "secret/data/app/config"})"},
    {"batch_process", R"({"max_iterations": 1000, "concurrency": 8})"},
};

}  // namespace vq::call_contour
