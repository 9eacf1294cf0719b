"""Hostile input: 10 MB tokens and PEM texts, scalars with a million digits,
deeply nested JSON, NUL bytes and lone surrogates, negative and float
claims, JSON headers and payloads that are not objects, and directories
where files are expected. Each case must end with its documented result or
exception within a bounded time (QRL_HOSTILE_SECONDS, default 15 s, a
generous bound for slow sanitized builds: the work is linear and takes well
under a second here). A watchdog ends the process if a case hangs."""

import argparse
import base64
import binascii
import faulthandler
import json
import math
import os
import pathlib
import re
import signal
import sys
import time
import types

import pytest

from reference import jwt_model as ref
from reference import outcome
from quarlopro import decodekey as dk
from quarlopro import jwt_es256 as j
from quarlopro import keygen, license, sign

LIMIT = float(os.environ.get("QRL_HOSTILE_SECONDS", "15"))
MB10 = 10_000_000
MILLION_DIGITS = 10 ** 1_000_000
NOW = 1_700_000_000
G = (j._P256_GX, j._P256_GY)
N = j._P256_N
D = 0x3E1F0A5D7C9B2468ACE13579BDF02468ACE13579BDF02468ACE13579BDF0246
Q = j._scalar_mult(D, G)
PRIVATE_JWK = {"kty": "EC", "crv": "P-256", "x": j._int_to_b64url_32(Q[0]), "y": j._int_to_b64url_32(Q[1]),
               "d": j._int_to_b64url_32(D)}
PUBLIC_JWK = {k: v for k, v in PRIVATE_JWK.items() if k != "d"}
PUBLIC_PEM = dk.jwk_public_key_to_pem(PUBLIC_JWK)
PRIVATE_PEM = dk.jwk_private_key_to_pem(PRIVATE_JWK)
GOOD = j.sign_es256_jwt({"sub": "a"}, D)
GOOD_HEADER, GOOD_PAYLOAD, GOOD_SIGNATURE = GOOD.split(".")


@pytest.fixture(autouse=True)
def fixed_clock(monkeypatch):
    clock = types.SimpleNamespace(time=lambda: NOW + 0.25)
    monkeypatch.setattr(j, "time", clock)
    monkeypatch.setattr(ref, "time", clock)


def bounded(fn, *args, **kwargs):
    """("ok", result) or ("raise", type, message) of one call, which must
    end within LIMIT seconds (a watchdog stops the process at 6 × LIMIT)."""
    faulthandler.dump_traceback_later(6 * LIMIT, exit=True, file=sys.__stderr__)
    started = time.perf_counter()
    try:
        result = outcome(fn, *args, **kwargs)
    finally:
        faulthandler.cancel_dump_traceback_later()
    elapsed = time.perf_counter() - started
    assert elapsed < LIMIT, f"{getattr(fn, '__name__', fn)} took {elapsed:.1f} s"
    return result


def raises(kind, pattern=""):
    """An expected outcome: the exception `kind` with a message matching `pattern`."""
    return ("raise", kind, pattern)


def check(result, expected):
    if expected[0] == "raise":
        assert result[0] == "raise" and issubclass(result[1], expected[1]), result
        assert re.search(expected[2], result[2]), result
    elif callable(expected[1]):
        assert result[0] == "ok" and expected[1](result[1]), result
    else:
        assert result == expected


def signed(header_b64, payload_b64):
    return ref.sign_segments(header_b64, payload_b64, D)


def token_for(payload, header={"alg": "ES256"}):  # noqa: B006 - never changed
    """A signed token whose segments encode any JSON values (or raw bytes)."""
    encode = lambda value: j._b64url_encode(value if isinstance(value, bytes) else
                                            json.dumps(value, separators=(",", ":")).encode())
    return signed(encode(header), encode(payload))


def nested(depth):
    return "[" * depth + "]" * depth


# ---------------------------------------------------------------------------
# Tokens


def big_payload_token():
    claims = {"blob": "x" * 7_600_000, "n": list(range(1000))}
    token = j.sign_es256_jwt(claims, D)
    assert len(token) > MB10
    return token, claims


TOKEN_CASES = {
    "10 MB without a dot": (lambda: ("A" * MB10,), raises(ValueError, "^need more than 1 value to unpack$")),
    "10 MB of dots": (lambda: ("." * MB10,), raises(ValueError, r"^too many values to unpack \(expected 3\)$")),
    "10 MB header": (lambda: ("A" * MB10 + ".e30.AAAA",), raises(ValueError)),
    "10 MB non-ASCII header": (lambda: ("\u00e9" * MB10 + ".e30.AAAA",),
                               raises(ValueError, "only ASCII characters")),
    "10 MB signature segment": (lambda: (f"{GOOD_HEADER}.{GOOD_PAYLOAD}." + "A" * MB10,),
                                raises(ValueError, "^Not a DER ECDSA signature$")),
    "10 MB DER signature": (lambda: (f"{GOOD_HEADER}.{GOOD_PAYLOAD}." +
                                     j._b64url_encode(b"\x30\x82\xff\xff" + b"\x02" * (MB10 * 3 // 4)),),
                            raises(ValueError, "^Invalid DER sequence length$")),
    "NUL bytes": (lambda: ("\x00.\x00.\x00",), raises(ValueError)),
    "lone surrogate": (lambda: (GOOD.replace(".", "\ud800.", 1),), raises(ValueError, "only ASCII characters")),
    "nested header": (lambda: (signed(j._b64url_encode(nested(200_000).encode()), GOOD_PAYLOAD),),
                      raises(RecursionError)),
    "nested payload": (lambda: (token_for(nested(200_000).encode()),), raises(RecursionError)),
    "a million-digit claim": (lambda: (token_for(b'{"exp": ' + b"9" * 1_000_000 + b"}"),),
                              raises(ValueError, "Exceeds the limit")),
    "a million-digit public key": (lambda: (GOOD, (MILLION_DIGITS, 1)), raises(ValueError, "^Invalid signature$")),
}


@pytest.mark.parametrize("name", TOKEN_CASES)
def test_hostile_tokens(name):
    make_args, expected = TOKEN_CASES[name]
    args = make_args()
    if len(args) == 1:
        args = (args[0], Q)
    result = bounded(j.verify_es256_jwt, *args)
    check(result, expected)
    if len(args[0]) < 2_000_000:  # the model is plain Python: only on the smaller inputs
        assert result == outcome(ref.verify_es256_jwt, *args) or result[1] is RecursionError


def test_ten_megabyte_claims_verify_in_bounded_time():
    token, claims = big_payload_token()
    assert bounded(j.verify_es256_jwt, token, Q) == ("ok", claims)


def test_claims_with_nul_bytes_and_lone_surrogates_round_trip():
    claims = {"s": "a\x00b\ud800c\udfff", "\x00": ["\udc80"]}
    token = bounded(j.sign_es256_jwt, claims, D, {"kid": "\x00\ud800"})[1]
    assert token.isascii() and bounded(j.verify_es256_jwt, token, Q) == ("ok", claims)
    private, public = j.generate_es256_keypair_jwk("\x00\udfff")
    assert private["kid"] == public["kid"] == "\x00\udfff"


@pytest.mark.parametrize("depth", [200, 100_000])
def test_deeply_nested_claims_when_signing(depth):
    value = []
    for _ in range(depth):
        value = [value]
    result = bounded(j.sign_es256_jwt, {"a": value}, D)
    if depth < 500:  # within the interpreter's recursion limit
        assert bounded(j.verify_es256_jwt, result[1], Q) == ("ok", {"a": value})
    else:
        assert result[:2] == ("raise", RecursionError)


# Claims checked at verification, with the clock at NOW and the default
# leeway of 30 s (or the one given). Floats are cut to ints by int().
CLAIMS = [
    ({"exp": -1}, 30, raises(ValueError, "^Token expired$")),
    ({"exp": -0.5}, 30, raises(ValueError, "^Token expired$")),
    ({"exp": NOW - 29.9}, 30, ("ok", lambda claims: claims["exp"] == NOW - 29.9)),
    ({"exp": NOW - 30.5}, 30, raises(ValueError, "^Token expired$")),
    ({"exp": 1e300}, 30, ("ok", lambda claims: claims["exp"] == 1e300)),
    ({"exp": math.inf}, 30, raises(OverflowError)),
    ({"exp": -math.inf}, 30, raises(OverflowError)),
    ({"exp": math.nan}, 30, raises(ValueError, "NaN")),
    ({"exp": "12.5"}, 30, raises(ValueError, "invalid literal for int")),
    ({"exp": " 4000000000 "}, 30, ("ok", lambda claims: True)),
    ({"exp": True}, 30, raises(ValueError, "^Token expired$")),
    ({"exp": None}, 30, raises(TypeError)),
    ({"exp": [1]}, 30, raises(TypeError)),
    ({"nbf": 1e300}, 30, raises(ValueError, "^Token not yet valid$")),
    ({"nbf": -1e300}, 30, ("ok", lambda claims: True)),
    ({"iat": -5}, 30, ("ok", lambda claims: True)),
    ({"iat": NOW + 31.0}, 30, raises(ValueError, "^Invalid iat$")),
    ({"exp": NOW + 5}, -10, raises(ValueError, "^Token expired$")),
    ({"exp": 1}, MILLION_DIGITS, ("ok", lambda claims: True)),
    ({"exp": 1}, -MILLION_DIGITS, raises(ValueError, "^Token expired$")),
    ({"exp": 1}, 1e300, ("ok", lambda claims: True)),
]


def short(value):
    if isinstance(value, int) and abs(value).bit_length() > 64:
        return f"{'-' if value < 0 else ''}{abs(value).bit_length()}-bit int"
    return repr(value)[:40]


@pytest.mark.parametrize("claims, leeway, expected", CLAIMS, ids=short)
def test_negative_float_and_odd_claims(claims, leeway, expected):
    token = j.sign_es256_jwt(claims, D)  # JSON of NaN and the infinities is what json writes
    result = bounded(j.verify_es256_jwt, token, Q, leeway_seconds=leeway)
    check(result, expected)
    assert result == outcome(ref.verify_es256_jwt, token, Q, leeway_seconds=leeway)


@pytest.mark.parametrize("header, payload, iss, expected", [
    ([], {}, None, raises(AttributeError, "'list' object has no attribute 'get'")),
    ("ES256", {}, None, raises(AttributeError, "'str' object has no attribute 'get'")),
    (None, {}, None, raises(AttributeError)),
    (5, {}, None, raises(AttributeError)),
    ({"alg": "ES256"}, [], None, ("ok", [])),
    ({"alg": "ES256"}, [], "issuer", raises(AttributeError, "'list' object has no attribute 'get'")),
    ({"alg": "ES256"}, ["exp"], None, raises(TypeError)),
    ({"alg": "ES256"}, 5, None, raises(TypeError)),
    ({"alg": "ES256"}, None, None, raises(TypeError)),
    ({"alg": "ES256"}, "a text with exp in it", None, raises(TypeError)),
    ({"alg": "ES256"}, "text", None, ("ok", "text")),
    ({"alg": "ES256"}, 1.5, "issuer", raises(TypeError)),
], ids=lambda value: repr(value)[:30])
def test_headers_and_payloads_that_are_not_objects(header, payload, iss, expected):
    token = token_for(payload, header)
    result = bounded(j.verify_es256_jwt, token, Q, iss)
    check(result, expected)
    assert result == outcome(ref.verify_es256_jwt, token, Q, iss)


# ---------------------------------------------------------------------------
# Scalars with a million digits


@pytest.mark.parametrize("call, expected", [
    (lambda: j._scalar_mult(MILLION_DIGITS, G), ("ok", j._scalar_mult(MILLION_DIGITS % N, G))),
    (lambda: j._scalar_mult(MILLION_DIGITS, Q), ("ok", j._scalar_mult(MILLION_DIGITS % N, Q))),
    (lambda: j._mod_inv(MILLION_DIGITS, N), ("ok", pow(MILLION_DIGITS % N, -1, N))),
    (lambda: j._is_on_curve((MILLION_DIGITS, 1)), ("ok", False)),
    (lambda: j._point_add((MILLION_DIGITS, 1), G), ("ok", ref._point_add((MILLION_DIGITS, 1), G))),
    (lambda: j._sign_ecdsa_p256_sha256(b"m", MILLION_DIGITS), raises(ValueError, "^Invalid private key$")),
    (lambda: j.sign_es256_jwt({}, -MILLION_DIGITS), raises(ValueError, "^Invalid private key$")),
    (lambda: j._rfc6979_k_p256_sha256(MILLION_DIGITS, bytes(32)), raises(OverflowError)),
    (lambda: j._int_to_b64url_32(MILLION_DIGITS), raises(OverflowError)),
    (lambda: j._verify_ecdsa_p256_sha256(b"m", bytes(64), (MILLION_DIGITS, MILLION_DIGITS)), ("ok", False)),
    (lambda: j._verify_ecdsa_p256_sha256(b"m", j._sign_ecdsa_p256_sha256(b"m", D), (MILLION_DIGITS, 1)),
     ("ok", False)),
    (lambda: j._scalar_mult(-MILLION_DIGITS, G), raises(ValueError, "^Scalar must not be negative$")),
    (lambda: dk._read_tlv(b"\x04\x00", MILLION_DIGITS), raises(IndexError)),
    (lambda: dk._der_len(MILLION_DIGITS), raises(ValueError)),
    (lambda: dk._der_tlv(MILLION_DIGITS, b""), raises(ValueError)),
], ids=["mult G", "mult Q", "mod inv", "on curve", "point add", "sign", "sign token", "nonce", "b64url 32",
        "verify bad signature", "verify off-curve key", "negative", "read tlv", "der len", "der tlv"])
def test_million_digit_scalars(call, expected):
    check(bounded(call), expected)


def test_long_exact_multiplication_is_linear_and_interruptible():
    # A point off the curve takes the exact double-and-add: no group order is
    # known for it, so k cannot be reduced, and the time grows with the bit
    # length of k (3.3 million steps for a million digits, about two minutes).
    # Such a call must give way to signals, as the loop written in Python
    # does (here through the interpreter's integer arithmetic, which checks
    # for them on every reduction).
    off_curve = (G[0], G[1] + 1)
    assert not j._is_on_curve(off_curve)

    class Interrupted(BaseException):
        pass

    def interrupt(signum, frame):
        raise Interrupted

    previous = signal.signal(signal.SIGALRM, interrupt)
    signal.setitimer(signal.ITIMER_REAL, 0.5)
    try:
        with pytest.raises(Interrupted):
            bounded(j._scalar_mult, MILLION_DIGITS - 1, off_curve)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)


# ---------------------------------------------------------------------------
# PEM and DER


# A SEC1 key naming its curve and carrying its public point.
SEC1 = dk._der_tlv(0x30, b"\x02\x01\x01" + dk._der_tlv(0x04, D.to_bytes(32, "big"))
                   + dk._der_tlv(0xA0, dk._der_tlv(0x06, dk.CURVES_BY_NAME["P-256"][0]))
                   + dk._der_tlv(0xA1, dk._der_tlv(0x03, b"\x00\x04" + Q[0].to_bytes(32, "big")
                                                   + Q[1].to_bytes(32, "big"))))


def sec1_with_fields(count):
    fields = b"\x05\x00" * count
    body = b"\x02\x01\x01" + dk._der_tlv(0x04, bytes(range(1, 33))) + \
        dk._der_tlv(0xA0, dk._der_tlv(0x06, dk.CURVES_BY_NAME["P-256"][0])) + fields
    return dk._der_tlv(0x30, body)


PEM_CASES = {
    "10 MB without a block": (
        lambda: "x" * MB10, raises(ValueError, "^PEM does not contain a BEGIN/END PUBLIC KEY block$"),
        raises(ValueError, "^PEM does not contain a supported private key block$")),
    "10 MB of BEGIN lines": (
        lambda: "-----BEGIN PUBLIC KEY-----\n-----BEGIN PRIVATE KEY-----\n" * (MB10 // 56),
        raises(ValueError, "^PEM does not contain a BEGIN/END PUBLIC KEY block$"),
        raises(ValueError, "^PEM does not contain a supported private key block$")),
    "10 MB of unmatched BEGIN lines before a key": (
        lambda: "-----BEGIN PRIVATE KEY-----\n" * (MB10 // 28) + dk._pem_armor("EC PRIVATE KEY", SEC1) + PUBLIC_PEM,
        ("ok", lambda der: dk.der_spki_ec_to_jwk(der) == PUBLIC_JWK),
        ("ok", lambda der: dk.der_ec_private_key_to_jwk(der) == PRIVATE_JWK)),
    "10 MB body": (
        lambda: "-----BEGIN PUBLIC KEY-----\n" + "A" * MB10 + "\n-----END PUBLIC KEY-----\n"
        "-----BEGIN PRIVATE KEY-----\n" + "A" * MB10 + "\n-----END PRIVATE KEY-----\n",
        ("ok", lambda der: len(der) == MB10 * 3 // 4), ("ok", lambda der: len(der) == MB10 * 3 // 4)),
    "a key in 10 MB of whitespace": (
        lambda: PUBLIC_PEM.replace("\n", " \t\r\n" * (MB10 // 8), 2) + PRIVATE_PEM.replace("\n", "\u2003" * MB10, 2),
        ("ok", lambda der: dk.der_spki_ec_to_jwk(der) == PUBLIC_JWK),
        ("ok", lambda der: dk.der_ec_private_key_to_jwk(der) == PRIVATE_JWK)),
    "NUL bytes in the body": (
        lambda: PUBLIC_PEM.replace("\n", "\n\x00", 2) + PRIVATE_PEM.replace("\n", "\x00\n", 2),
        ("ok", lambda der: dk.der_spki_ec_to_jwk(der) == PUBLIC_JWK),
        ("ok", lambda der: dk.der_ec_private_key_to_jwk(der) == PRIVATE_JWK)),
    "a lone surrogate in the body": (
        lambda: PUBLIC_PEM.replace("\n", "\ud800", 2) + PRIVATE_PEM.replace("\n", "\udfff", 2),
        raises(ValueError, "only ASCII characters"), raises(ValueError, "only ASCII characters")),
}


@pytest.mark.parametrize("name", PEM_CASES)
def test_hostile_pem_texts(name):
    make_text, public, private = PEM_CASES[name]
    text = make_text()
    check(bounded(dk.pem_public_key_to_der, text), public)
    check(bounded(dk.pem_private_key_to_der, text), private)
    reading = bounded(dk.pem_private_key_to_jwk, text)
    assert reading[0] == "raise" or reading[1] == PRIVATE_JWK


# The block search must find exactly what re.search finds with the block
# patterns, also where markers overlap, repeat or mismatch.
BLOCK_TEXTS = [
    "-----BEGIN PUBLIC KEY-----END PUBLIC KEY-----", "-----BEGIN PUBLIC KEY----------END PUBLIC KEY-----",
    "-----BEGIN PUBLIC KEY-----a-----BEGIN PUBLIC KEY-----b-----END PUBLIC KEY-----c-----END PUBLIC KEY-----",
    "-----END PUBLIC KEY-----x-----BEGIN PUBLIC KEY-----", "-----BEGIN EC PRIVATE KEY-----x-----END PRIVATE KEY-----",
    "-----BEGIN PRIVATE KEY-----a-----BEGIN EC PRIVATE KEY-----b-----END EC PRIVATE KEY-----c",
    "-----BEGIN EC PRIVATE KEY-----a-----BEGIN PRIVATE KEY-----b-----END PRIVATE KEY-----c-----END EC PRIVATE KEY-----",
    "-----BEGIN PRIVATE KEY-----a-----END EC PRIVATE KEY-----b-----END PRIVATE KEY-----",
    "-----BEGIN PRIVATE KEY-----EC PRIVATE KEY-----END EC PRIVATE KEY-----", "\u00e9-----BEGIN PUBLIC KEY-----\ud800"
    "QUJD-----END PUBLIC KEY-----", "-----BEGIN  PUBLIC KEY-----QQ==-----END PUBLIC KEY-----",
]


@pytest.mark.parametrize("text", BLOCK_TEXTS)
def test_block_search_agrees_with_the_regular_expression(text):
    for native, pattern, group in ((dk.pem_public_key_to_der, "-----BEGIN PUBLIC KEY-----(.*?)-----END PUBLIC KEY-----",
                                    1),
                                   (dk.pem_private_key_to_der,
                                    r"-----BEGIN (PRIVATE KEY|EC PRIVATE KEY)-----(.*?)-----END \1-----", 2)):
        match = re.search(pattern, text, flags=re.S)
        expected = outcome(base64.b64decode, re.sub(r"\s+", "", match.group(group))) if match else None
        got = outcome(native, text)
        if expected is None:
            assert got[:2] == ("raise", ValueError) and got[2].startswith("PEM does not contain")
        else:
            assert got == expected


DER_CASES = {
    "10 MB of unknown SEC1 fields": (lambda: sec1_with_fields(MB10 // 2), dk.der_ec_private_key_to_jwk,
                                     ("ok", lambda jwk: jwk["crv"] == "P-256" and "x" not in jwk)),
    "10 MB SPKI of zeros": (lambda: bytes(MB10), dk.der_spki_ec_to_jwk, raises(ValueError, "^Invalid DER SPKI$")),
    "10 MB inside a SEQUENCE": (lambda: dk._der_tlv(0x30, bytes(MB10)), dk.der_spki_ec_to_jwk,
                                raises(ValueError, "^Invalid algorithm identifier$")),
    "a length near 2**63": (lambda: b"\x30\x88\x7f" + b"\xff" * 7 + bytes(MB10), dk.der_ec_private_key_to_jwk,
                            raises(OverflowError)),
    "a 10 MB OID arc": (lambda: b"\x2a" + b"\x81" * MB10 + b"\x01", dk._parse_oid,
                        ("ok", lambda arcs: arcs[:2] == [1, 2] and arcs[2].bit_length() > 7 * MB10)),
    "an unfinished 10 MB OID": (lambda: b"\x2a" + b"\x81" * MB10, dk._parse_oid,
                                raises(ValueError, "^Invalid OID encoding$")),
    "10 MB DER signature": (lambda: b"\x30\x82" + bytes(MB10), j._der_ecdsa_signature_to_raw64,
                            raises(ValueError, "^Invalid DER sequence length$")),
    "10 MB JWK coordinate": (lambda: dict(PUBLIC_JWK, x="A" * MB10), dk.jwk_public_key_to_pem,
                             raises(ValueError, "^Invalid EC coordinate size for curve$")),
    "JWK with NUL bytes": (lambda: dict(PUBLIC_JWK, x=PUBLIC_JWK["x"] + "\x00"), dk.jwk_public_key_to_pem,
                           raises(binascii.Error)),
    "JWK with a lone surrogate": (lambda: dict(PRIVATE_JWK, d="\udc80"), dk.jwk_private_key_to_pem,
                                  raises(ValueError, "only ASCII characters")),
    "kid with a lone surrogate": (lambda: dk.pem_public_key_to_der(PUBLIC_PEM), lambda der: dk.der_spki_ec_to_jwk(
        der, "\ud800\x00"), ("ok", lambda jwk: jwk["kid"] == "\ud800\x00")),
}


@pytest.mark.parametrize("name", DER_CASES)
def test_hostile_der_and_jwk(name):
    make_input, function, expected = DER_CASES[name]
    check(bounded(function, make_input()), expected)


# ---------------------------------------------------------------------------
# The command handlers


@pytest.fixture
def files(tmp_path):
    private, public = tmp_path / "k.pem", tmp_path / "p.pem"
    private.write_text(PRIVATE_PEM)
    public.write_text(PUBLIC_PEM)
    token = tmp_path / "t.jwt"
    token.write_text(GOOD)
    directory = tmp_path / "dir"
    directory.mkdir()
    return types.SimpleNamespace(private=private, public=public, token=token, dir=directory, root=tmp_path)


def sign_args(payload, private, out, expires=None):
    return argparse.Namespace(payload=payload, private=private, jwt=out, expires=expires)


HANDLER_CASES = {
    "keygen: private key path is a directory": (
        lambda f: keygen.keygen(argparse.Namespace(private=f.dir, public=f.root / "new.pem")), IsADirectoryError),
    "keygen: public key path is a directory": (
        lambda f: keygen.keygen(argparse.Namespace(private=f.root / "new.pem", public=f.dir)), IsADirectoryError),
    "sign: payload names a directory": (lambda f: sign.signJwt(sign_args(str(f.dir), f.private, f.root / "o")),
                                        IsADirectoryError),
    "sign: private key path is a directory": (lambda f: sign.signJwt(sign_args("{}", f.dir, f.root / "o")),
                                              IsADirectoryError),
    "sign: output path is a directory": (lambda f: sign.signJwt(sign_args("{}", f.private, f.dir)), IsADirectoryError),
    "sign(): key path is a directory": (lambda f: sign.sign({}, f.dir), IsADirectoryError),
    "sign: payload with a NUL byte": (lambda f: sign.signJwt(sign_args("{\x00}", f.private, f.root / "o")),
                                      (ValueError, "^payload must be a JSON object string or a path to a JSON file$")),
    "sign: payload with a lone surrogate": (
        lambda f: sign.signJwt(sign_args("\udc80", f.private, f.root / "o")),
        (ValueError, "^payload must be a JSON object string or a path to a JSON file$")),
    "sign: payload that is a JSON list": (lambda f: sign.signJwt(sign_args("[1]", f.private, f.root / "o")),
                                          (ValueError, "^JWT payload must be a JSON object$")),
    "sign: 10 MB key file of BEGIN lines": (
        lambda f: (f.private.write_text("-----BEGIN PRIVATE KEY-----\n" * (MB10 // 28)),
                   sign.signJwt(sign_args("{}", f.private, f.root / "o"))),
        (ValueError, "^PEM does not contain a supported private key block$")),
    "sign: deeply nested payload file": (
        lambda f: ((f.root / "p.json").write_text(nested(200_000)),
                   sign.signJwt(sign_args(str(f.root / "p.json"), f.private, f.root / "o"))), RecursionError),
    "show: token path is a directory": (lambda f: license.showJwt(argparse.Namespace(jwt=f.dir, public=None)),
                                        IsADirectoryError),
    "show: key path is a directory": (lambda f: license.showJwt(argparse.Namespace(jwt=f.token, public=f.dir)),
                                      IsADirectoryError),
    "show: 10 MB key file of BEGIN lines": (
        lambda f: (f.public.write_text("-----BEGIN PUBLIC KEY-----\n" * (MB10 // 27)),
                   license.showJwt(argparse.Namespace(jwt=f.token, public=f.public))),
        (ValueError, "^PEM does not contain a BEGIN/END PUBLIC KEY block$")),
    "show: 10 MB token file": (
        lambda f: (f.token.write_text("x.!!!!." * (MB10 // 7)), license.showJwt(argparse.Namespace(jwt=f.token,
                                                                                                 public=None))),
        (json.JSONDecodeError, "")),
    "show: token file with NUL bytes": (
        lambda f: (f.token.write_text("\x00.\x00.\x00"), license.showJwt(argparse.Namespace(jwt=f.token,
                                                                                          public=None))),
        (json.JSONDecodeError, "")),
}


@pytest.mark.parametrize("name", HANDLER_CASES)
def test_hostile_command_input(name, files, capsys):
    run, expected = HANDLER_CASES[name]
    kind, pattern = expected if isinstance(expected, tuple) else (expected, "")
    check(bounded(run, files), raises(kind, pattern))
    assert capsys.readouterr().out == ""
    assert not (files.root / "o").exists()



# Native allocations that fail under a memory limit raise MemoryError; no C++
# exception reaches the interpreter (which would end it with "terminate
# called after throwing an instance of 'std::bad_alloc'"). The argument is
# made first; then the address space is limited to what the process uses
# plus 100 MB, less than the native copy the call makes.
ALLOCATIONS = {
    "exact scalar multiplication": ("1 << (8 * 500_000_000)", "j._scalar_mult(argument, (1, 2))"),
    "object identifier": ("b'\\x2a' + b'\\xff' * 400_000_000 + b'\\x01'", "dk._parse_oid(argument)"),
}
LIMITED_CALL = """
import resource
from quarlopro import decodekey as dk, jwt_es256 as j
argument = {argument}
with open("/proc/self/statm") as statm:
    used = int(statm.read().split()[0]) * resource.getpagesize()
resource.setrlimit(resource.RLIMIT_AS, (used + 100_000_000, resource.getrlimit(resource.RLIMIT_AS)[1]))
try:
    {call}
except MemoryError:
    print("MemoryError")
"""


@pytest.mark.skipif(sys.platform != "linux" or "libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="needs RLIMIT_AS (Linux) without AddressSanitizer's shadow memory")
@pytest.mark.parametrize("name", sorted(ALLOCATIONS))
def test_a_failed_native_allocation_raises_memory_error(name):
    import subprocess
    argument, call = ALLOCATIONS[name]
    done = subprocess.run([sys.executable, "-c", LIMITED_CALL.format(argument=argument, call=call)],
                          capture_output=True, text=True, timeout=300,
                          env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
    assert done.returncode == 0 and done.stdout.strip() == "MemoryError", (done.returncode, done.stderr[-2000:])
