/*
** TLS files for ssl rules (engine_tls.h). openssl, when installed, checks a
** named pair and makes the self-signed one; the engine's own load still
** decides at its start.
*/
#include "engine_tls.h"

#include "engine_config.h"
#include "engine_proc.h"
#include "safe_fs.h"

#include <fcntl.h>
#include <unistd.h>

namespace qarn_engine {

namespace {

constexpr std::size_t kSmallFile = 4096;

/* Makes the self-signed pair in the runtime folder: in a private folder
** first, renamed into place, so the key is never readable by others. */
bool MakeSelfSigned(const std::string& runtime, int runtimeFd, const EngineUser& user,
                    std::string* why) {
    std::string openssl;
    if (!FindOnPath("openssl", openssl)) {
        *why =
            "no TLS certificate: give one (--tls-cert, --tls-key) or install openssl to make one";
        return false;
    }
    qarn_fs::RemoveTreeAt(runtimeFd, "tls.tmp");
    Fd tmp = qarn_fs::MakeDirAt(runtimeFd, "tls.tmp", 0700);
    Fd out = tmp.ok() ? qarn_fs::CreateAt(tmp.get(), "openssl.out", 0600) : Fd();
    std::string dir = runtime + "/tls.tmp";
    bool ok = out.ok() && RunToEnd({openssl,
                                    "req",
                                    "-x509",
                                    "-newkey",
                                    "ec",
                                    "-pkeyopt",
                                    "ec_paramgen_curve:prime256v1",
                                    "-nodes",
                                    "-days",
                                    "3650",
                                    "-subj",
                                    "/CN=qarn log rule",
                                    "-keyout",
                                    dir + "/key.pem",
                                    "-out",
                                    dir + "/cert.pem"},
                                   out.get());
    if (ok) {
        Fd key(openat(tmp.get(), "key.pem", O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        ok = key.ok() && (!user.drop || fchown(key.get(), geteuid(), user.gid) == 0) &&
             fchmod(key.get(), user.drop ? 0640 : 0600) == 0 &&
             renameat(tmp.get(), "key.pem", runtimeFd, "tls-key.pem") == 0 &&
             renameat(tmp.get(), "cert.pem", runtimeFd, "tls-cert.pem") == 0;
    }
    if (!ok) {
        std::string text;
        if (tmp.ok()) qarn_fs::ReadRegularAt(tmp.get(), "openssl.out", text, kSmallFile);
        *why = "cannot make a self-signed TLS pair: " + LastLine(text);
    }
    qarn_fs::RemoveTreeAt(runtimeFd, "tls.tmp");
    return ok;
}

}  // namespace

/* A PEM file given or made for TLS holds `marker`; read bounded, and only
** when it is a regular file. */
bool PemHolds(const std::string& path, const char* marker) {
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return false;
    Fd dir = qarn_fs::OpenDir(slash == 0 ? "/" : path.substr(0, slash));
    std::string text;
    return dir.ok() && qarn_fs::ReadRegularAt(dir.get(), path.substr(slash + 1), text, 1 << 20) &&
           text.find(marker) != std::string::npos;
}

/* Whether the given certificate is in date and the key is its own, as
** openssl tells (the engine would only find out at its start, or at a
** client's handshake). False with the reason. */
bool CheckTlsPair(const std::string& cert, const std::string& key, std::string& why) {
    std::string openssl;
    if (!FindOnPath("openssl", openssl)) return true;  // the engine's own load decides
    std::string certKey, keyKey, out;
    if (!PemHolds(cert, "-----BEGIN CERTIFICATE-----") ||
        !RunCapture({openssl, "x509", "-in", cert, "-noout", "-pubkey"}, certKey)) {
        why = "TLS certificate " + cert + " is not a PEM certificate";
        return false;
    }
    if (!RunCapture({openssl, "x509", "-in", cert, "-noout", "-checkend", "0"}, out)) {
        why = "TLS certificate " + cert + " has expired or is not yet valid";
        return false;
    }
    if (!PemHolds(key, "PRIVATE KEY-----") ||
        !RunCapture({openssl, "pkey", "-in", key, "-pubout"}, keyKey)) {
        why = "TLS key " + key + " is not a PEM private key";
        return false;
    }
    if (certKey != keyKey) {
        why = "TLS key " + key + " does not belong to the certificate " + cert;
        return false;
    }
    return true;
}

/* The certificate and key for ssl rules: the configured pair, or the
** self-signed pair made once in the runtime folder. */
bool TlsPair(const std::string& runtime, int runtimeFd, const EngineUser& user,
             const Supervision& previous, std::string& cert, std::string& key, std::string* why) {
    QARNEngineSettings s = Settings();
    if (!s.tlsCert.empty()) {
        cert = s.tlsCert;
        key = s.tlsKey;
    } else if (!previous.tlsCert.empty() && PemHolds(previous.tlsCert, "CERTIFICATE-----") &&
               PemHolds(previous.tlsKey, "PRIVATE KEY-----")) {
        // Named by nobody this time: the rule keeps the pair it was started
        // with, so that clients that verify it see the same certificate.
        cert = previous.tlsCert;
        key = previous.tlsKey;
    } else {
        cert = runtime + "/tls-cert.pem";
        key = runtime + "/tls-key.pem";
        struct stat st;
        if ((!qarn_fs::StatAt(runtimeFd, "tls-cert.pem", st) ||
             !qarn_fs::StatAt(runtimeFd, "tls-key.pem", st)) &&
            !MakeSelfSigned(runtime, runtimeFd, user, why))
            return false;
    }
    if (!PemHolds(cert, "-----BEGIN CERTIFICATE-----")) {
        *why = "TLS certificate " + cert + " is missing or not a PEM certificate";
        return false;
    }
    if (!PemHolds(key, "PRIVATE KEY-----")) {
        *why = "TLS key " + key + " is missing or not a PEM private key";
        return false;
    }
    if (!ConfigSafePath(cert) || !ConfigSafePath(key)) {
        *why = "TLS files need absolute paths without quotes or backslashes";
        return false;
    }
    return true;
}

}  // namespace qarn_engine
