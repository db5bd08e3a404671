// Helpers for the tests that run real log engines: free ports from the
// kernel, a small syslog sender, and waiting (with a deadline) for lines to
// appear in a rule's message file.
#ifndef QARN_TESTS_CUSTRULE_ENGINE_SUPPORT_H
#define QARN_TESTS_CUSTRULE_ENGINE_SUPPORT_H

#include <functional>
#include <string>
#include <vector>

// Sends each of `records` as it stands to 127.0.0.1:port, one datagram each
// over udp, one after another over one tcp connection, each ended by a
// newline. False if the connection or a send failed.
bool SendRecords(const std::string& protocol, int port, const std::vector<std::string>& records);

// Sends each of `messages` as one syslog record ("<PRI>TIMESTAMP HOST APP:
// TEXT") to 127.0.0.1:port; tcp records end with a newline. False if the
// connection or a send failed.
bool SendSyslog(const std::string& protocol, int port, const std::vector<std::string>& messages,
                const std::string& app = "tester", int pri = 13);

// 127.0.0.1 as a rule's %host% names a sender without a host of its own:
// its name where names resolve, else the address.
std::string LoopbackName();

// The lines of `file` once it has at least `count` of them, or whatever it
// has when `seconds` have passed.
std::vector<std::string> WaitForLines(const std::string& file, std::size_t count,
                                      double seconds = 5);

// Sends `text` over udp again and again (until `tries` are used) until it
// shows as the first line of `file`: for an engine that reopens its file
// asynchronously (after a SIGHUP). The lines found, empty if none came.
std::vector<std::string> SendUntilWritten(int port, const std::string& file,
                                          const std::string& text, int tries = 100);

// Whether anything on this machine listens on (protocol, port) of 127.0.0.1:
// a tcp connect, or for udp a failed test bind.
bool PortInUse(const std::string& protocol, int port);

// The children of this process that are zombies.
std::vector<int> ZombieChildren();

// Whether `done` became true, asked every `stepMs` milliseconds until
// `seconds` passed.
bool WaitUntil(const std::function<bool()>& done, double seconds, int stepMs = 20);

// Runs a shell command line; its exit status.
int Shell(const std::string& command);

#endif
