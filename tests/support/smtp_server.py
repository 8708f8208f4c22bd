"""A real SMTP server for the mail tests, on 127.0.0.1 only.

Run with Debian's /usr/bin/python3 (aiosmtpd). It binds the port given (0: any
free one), prints that port on a line of its own once it accepts connections,
and records what it sees in the folder given by --record:

  events.log      one line per event, fields separated by tabs:
                  connect / ehlo NAME / starttls / auth MECH LOGIN PASSWORD ok|refused
                  / held (a message waits for SIGUSR1, --hold-data)
                  / data (a message accepted) / error NAME / quit
  message-N.env   the envelope of message N (from 1): "from ADDR", one "to ADDR"
                  per recipient, "auth MECH LOGIN" or "auth none", "tls yes|no"
  message-N.eml   the message as received, dot-stuffing undone

Fields are written as received; a tab, line feed or backslash in one is
written as \\t, \\n or \\\\. It runs until it gets SIGTERM or SIGINT.
"""

import argparse
import asyncio
import os
import signal
import ssl
import subprocess
import sys

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword


def field(value):
    if isinstance(value, str):
        value = value.encode("utf-8", "surrogateescape")
    return value.replace(b"\\", b"\\\\").replace(b"\t", b"\\t").replace(b"\n", b"\\n")


class Recorder:
    def __init__(self, folder):
        self.folder = folder
        self.messages = 0

    def event(self, *fields):
        line = b"\t".join(field(f) for f in fields) + b"\n"
        with open(os.path.join(self.folder, "events.log"), "ab") as log:
            log.write(line)

    def message(self, envelope, session, tls):
        self.messages += 1
        base = os.path.join(self.folder, "message-%d" % self.messages)
        lines = [b"from " + field(envelope.mail_from)]
        lines += [b"to " + field(rcpt) for rcpt in envelope.rcpt_tos]
        if session.authenticated and isinstance(session.auth_data, tuple):
            mechanism, login = session.auth_data
            lines.append(b"auth " + field(mechanism) + b" " + field(login))
        else:
            lines.append(b"auth none")
        lines.append(b"tls " + (b"yes" if tls else b"no"))
        # The content first: a reader that sees the envelope finds both.
        with open(base + ".eml", "wb") as out:
            out.write(envelope.original_content)
        with open(base + ".env.part", "wb") as out:
            out.write(b"\n".join(lines) + b"\n")
        os.rename(base + ".env.part", base + ".env")


class Handler:
    def __init__(self, recorder, args, released):
        self.recorder = recorder
        self.args = args
        self.released = released

    async def handle_EHLO(self, server, session, envelope, hostname, responses):
        self.recorder.event("ehlo", hostname)
        session.host_name = hostname
        if server.refuse_starttls and server._tls_protocol is None:
            responses.insert(-1, "250-STARTTLS")
        if self.args.old_auth_form:
            # The form of the first ESMTP servers: "AUTH=LOGIN", no blank.
            responses = [r.replace("250-AUTH ", "250-AUTH=", 1) for r in responses]
        return responses

    async def handle_MAIL(self, server, session, envelope, address, mail_options):
        if self.args.refuse_sender:
            return "553 5.7.1 Sender address rejected"
        envelope.mail_from = address
        envelope.mail_options.extend(mail_options)
        return "250 OK"

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address in self.args.refuse_recipient:
            return "550 5.1.1 <%s>: Recipient address rejected" % address
        envelope.rcpt_tos.append(address)
        envelope.rcpt_options.extend(rcpt_options)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        if self.args.hold_data and not self.released.is_set():
            self.recorder.event("held")
            await self.released.wait()
        self.recorder.message(envelope, session, server._tls_protocol is not None)
        self.recorder.event("data")
        return "250 Message accepted"

    async def handle_exception(self, error):
        # A failed TLS handshake ends up here; recorded, not printed.
        self.recorder.event("error", type(error).__name__)
        return "421 4.3.0 " + type(error).__name__

    async def handle_QUIT(self, server, session, envelope):
        self.recorder.event("quit")
        return "221 Bye"


class RecordingSMTP(SMTP):
    def __init__(self, *args, recorder, refuse_starttls, silent_quit, **kwargs):
        super().__init__(*args, **kwargs)
        self.recorder = recorder
        self.refuse_starttls = refuse_starttls
        self.silent_quit = silent_quit

    async def smtp_QUIT(self, arg):
        if not self.silent_quit:
            return await super().smtp_QUIT(arg)
        # Never answered, and the connection stays open until the client
        # closes it: a client that waits for the answer waits for good.
        self.recorder.event("quit")

    def connection_made(self, transport):
        # Called again when STARTTLS swaps the transport.
        if self.transport is None:
            self.recorder.event("connect")
        super().connection_made(transport)

    async def smtp_STARTTLS(self, arg):
        self.recorder.event("starttls")
        if self.refuse_starttls:
            await self.push("454 4.7.0 TLS not available due to temporary reason")
            return
        await super().smtp_STARTTLS(arg)


def make_certificate(folder):
    key = os.path.join(folder, "key.pem")
    cert = os.path.join(folder, "cert.pem")
    subprocess.run(
        ["/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes",
         "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=127.0.0.1",
         "-addext", "subjectAltName=IP:127.0.0.1"],
        check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(cert, key)
    return context


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--record", required=True)
    parser.add_argument("--auth", choices=["none", "login", "plain", "login+plain"],
                        default="login")
    parser.add_argument("--refuse-login", action="store_true")
    parser.add_argument("--starttls", action="store_true",
                        help="offer STARTTLS with a fresh self-signed certificate "
                             "(cert.pem in the record folder)")
    parser.add_argument("--refuse-starttls", action="store_true",
                        help="offer STARTTLS but answer it 454")
    parser.add_argument("--old-auth-form", action="store_true",
                        help="offer the mechanisms as 250-AUTH=LOGIN")
    parser.add_argument("--silent-quit", action="store_true",
                        help="never answer QUIT and keep the connection open")
    parser.add_argument("--hold-data", action="store_true",
                        help="answer the message's end only once the server gets SIGUSR1 "
                             "(\"held\" is recorded when a message waits); later ones "
                             "are answered at once")
    parser.add_argument("--refuse-sender", action="store_true",
                        help="answer MAIL FROM with 553")
    parser.add_argument("--refuse-recipient", action="append", default=[],
                        metavar="ADDRESS", help="answer RCPT TO for ADDRESS with 550")
    args = parser.parse_args()

    recorder = Recorder(args.record)
    tls_context = make_certificate(args.record) if args.starttls else None

    excluded = {"none": ["LOGIN", "PLAIN"], "login": ["PLAIN"], "plain": ["LOGIN"],
                "login+plain": []}[args.auth]

    def authenticator(server, session, envelope, mechanism, auth_data):
        assert isinstance(auth_data, LoginPassword)
        ok = not args.refuse_login
        recorder.event("auth", mechanism, auth_data.login, auth_data.password,
                       "ok" if ok else "refused")
        if not ok:
            return AuthResult(success=False, handled=False)
        return AuthResult(success=True, auth_data=(mechanism, auth_data.login))

    released = asyncio.Event()

    def factory():
        return RecordingSMTP(
            Handler(recorder, args, released),
            recorder=recorder,
            refuse_starttls=args.refuse_starttls,
            silent_quit=args.silent_quit,
            hostname="corvalis-test",
            tls_context=tls_context if not args.refuse_starttls else None,
            # AUTH is offered before STARTTLS too, so a client that fell back
            # to plain text after a failed handshake would show it here.
            auth_require_tls=args.auth == "none",
            auth_exclude_mechanism=excluded,
            authenticator=authenticator,
            timeout=30)

    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    server = loop.run_until_complete(loop.create_server(factory, "127.0.0.1", args.port))
    stop = asyncio.Event()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop.set)
    loop.add_signal_handler(signal.SIGUSR1, released.set)
    print(server.sockets[0].getsockname()[1], flush=True)
    loop.run_until_complete(stop.wait())
    server.close()
    loop.run_until_complete(server.wait_closed())
    loop.close()


if __name__ == "__main__":
    sys.exit(main())
