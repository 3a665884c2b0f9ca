"""Shared runner of the example stand-ins: serves a stand-in on 127.0.0.1, or serves it while one
example program runs against it and checks what the program produced.

A stand-in module calls main() with its server and its check:

    <stand-in>.py [--port-file PATH]                  serve until interrupted
    <stand-in>.py [--check] --run EXAMPLE [ARGS...]   serve, run EXAMPLE against it, exit with its
                                                      status (with --check: fail unless the output
                                                      passes the stand-in's check)

In ARGS and in the stand-in's environment, "{port}" becomes the port the stand-in listens on.
"""
import argparse
import os
import subprocess
import sys
import threading


def main(description, make_server, example_env, check):
    """make_server(): a socketserver bound to 127.0.0.1 port 0.
    example_env(port): the variables the example needs to reach the stand-in.
    check(output, server): a list of failures (empty when the output is right)."""
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("--port-file")
    parser.add_argument("--check", action="store_true")
    parser.add_argument("--run", nargs=argparse.REMAINDER, metavar="EXAMPLE")
    options = parser.parse_args()

    server = make_server()
    port = server.server_address[1]
    label = f"stand-in server (scripted, not a real model) on 127.0.0.1:{port}"
    if not options.run:
        if options.port_file:
            with open(options.port_file + ".tmp", "w") as f:
                f.write(str(port))
            os.replace(options.port_file + ".tmp", options.port_file)
        print(label, flush=True)
        for name, value in example_env(port).items():
            print(f"  {name}={value}", flush=True)
        server.serve_forever()
        return 0

    threading.Thread(target=server.serve_forever, daemon=True).start()
    print("== " + label, flush=True)
    env = dict(os.environ)
    env.update(example_env(port))
    argv = [arg.replace("{port}", str(port)) for arg in options.run]
    result = subprocess.run(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                            timeout=120)
    sys.stdout.write(result.stdout)
    server.shutdown()
    if result.returncode != 0:
        print(f"== the example exited with status {result.returncode}", flush=True)
        return result.returncode
    if options.check:
        failures = check(result.stdout, server)
        for failure in failures:
            print("== check failed: " + failure, flush=True)
        if failures:
            return 1
        print("== output checked", flush=True)
    return 0
