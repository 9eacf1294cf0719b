"""quarlopro.decodekey: DER/PEM primitives, key conversion, its use of the
module's globals at call time, and malformed input."""

import base64
import binascii
import collections
import re
import threading
import types

import pytest

from quarlopro import decodekey as dk

P256, P384, P521 = dk.CURVES_BY_NAME["P-256"][0], dk.CURVES_BY_NAME["P-384"][0], dk.CURVES_BY_NAME["P-521"][0]
SECP256K1 = bytes.fromhex("2B8104000A")
X, Y, D = bytes(range(32)), bytes(range(100, 132)), b"\x00" + bytes(range(1, 32))


def tlv(tag, *parts):
    return dk._der_tlv(tag, b"".join(parts))


def spki(alg=(dk.OID_EC_PUBLIC_KEY, P256), bits=b"\x00\x04" + X + Y, tail=b""):
    return tlv(0x30, tlv(0x30, *(tlv(0x06, oid) for oid in alg)), tlv(0x03, bits), tail)


def sec1(d=D, params=P256, point=b"\x04" + X + Y, version=b"\x01", fields=None):
    if fields is None:
        fields = ([tlv(0xA0, tlv(0x06, params))] if params else []) + ([tlv(0xA1, tlv(0x03, b"\x00", point))]
                                                                       if point else [])
    return tlv(0x30, tlv(0x02, version), tlv(0x04, d), *fields)


def pkcs8(inner, curve=P256, version=b"\x00"):
    return tlv(0x30, tlv(0x02, version), tlv(0x30, tlv(0x06, dk.OID_EC_PUBLIC_KEY), tlv(0x06, curve)), tlv(0x04, inner))


def b64u(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


JWK = {"kty": "EC", "crv": "P-256", "x": b64u(X), "y": b64u(Y)}
PRIVATE_JWK = {"kty": "EC", "crv": "P-256", "d": b64u(D), "x": b64u(X), "y": b64u(Y)}

# ---------------------------------------------------------------------------
# The module


def test_module_imports_and_tables():
    assert dk.base64 is base64 and dk.re is re
    assert [n for n, v in vars(dk).items() if isinstance(v, types.ModuleType)] == ["base64", "re"]
    assert dk.OID_EC_PUBLIC_KEY == bytes.fromhex("2A8648CE3D0201")
    assert list(dk.CURVES.items()) == [(bytes.fromhex("2A8648CE3D030107"), ("P-256", 32)),
                                       (bytes.fromhex("2B81040022"), ("P-384", 48)),
                                       (bytes.fromhex("2B81040023"), ("P-521", 66))]
    assert list(dk.CURVES_BY_NAME.items()) == [(n, (o, s)) for o, (n, s) in dk.CURVES.items()]


@pytest.mark.parametrize("call, message", [
    (lambda: dk._b64u(bytearray(b"a")), "_b64u() argument 'b' must be bytes, not bytearray"),
    (lambda: dk.der_spki_ec_to_jwk(type("B", (bytes,), {})(b"")), "der_spki_ec_to_jwk() argument 'der' must be bytes, not B"),
    (lambda: dk.der_spki_ec_to_jwk(b"", kid=5), "der_spki_ec_to_jwk() argument 'kid' must be str or None, not int"),
    (lambda: dk.jwk_to_pem(collections.OrderedDict()), "jwk_to_pem() argument 'jwk' must be dict, not OrderedDict"),
    (lambda: dk.pem_private_key_to_jwk(None), "pem_private_key_to_jwk() argument 'pem_text' must be str, not None"),
    (lambda: dk._read_tlv(b"\x30\x00", "0"), "_read_tlv() argument 'i' must be int, not str"),
    (lambda: dk.der_ec_private_key_to_jwk(), "der_ec_private_key_to_jwk() missing 1 required positional argument: 'der'"),
    (lambda: dk._der_tlv(4, b"", b""), "_der_tlv() takes 2 positional arguments but 3 were given"),
    (lambda: dk.jwk_to_pem(jwk={}, key=1), "jwk_to_pem() got an unexpected keyword argument 'key'"),
])
def test_arguments_are_checked_on_entry(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


def test_int_parameters_take_any_number():
    assert dk._read_tlv(b"\x00\x30\x00", 1.9) == (0x30, b"", 3)
    assert dk._der_len(True) == b"\x01" and dk._der_tlv(tag=4.0, value=b"") == b"\x04\x00"

# ---------------------------------------------------------------------------
# Primitives


@pytest.mark.parametrize("hex_data, i, expected", [
    ("3003020101", 0, (0x30, b"\x02\x01\x01", 5)),
    ("0405AABB", 0, (4, b"\xaa\xbb", 7)),                  # value cut short, declared end returned
    ("0480", 0, (4, b"", 2)),
    ("0481", 0, (4, b"", 3)),                              # long form with its octet missing
    ("040003", 0, (4, b"", 2)),
    ("0482000" "3AABBCC", 0, (4, b"\xaa\xbb\xcc", 7)),     # non-minimal length accepted
    ("04840102", 0, (4, b"", 264)),                        # fewer length octets than announced
    ("1F0100", 0, (0x1F, b"\x00", 3)),                     # single-octet identifiers only
    ("00040199", -3, (4, b"", 0)),                         # indices wrap as in Python
    ("04887FFFFFFFFFFFFFF5", 0, (4, b"", 2**63 - 1)),
    ("04FF" + "00" * 127, 0, (4, b"", 129)),
])
def test_read_tlv(hex_data, i, expected):
    assert dk._read_tlv(bytes.fromhex(hex_data), i) == expected


@pytest.mark.parametrize("hex_data, i, error, message", [
    ("30", 0, IndexError, "index out of range"),
    ("", 0, IndexError, "index out of range"),
    ("3000", 2, IndexError, "index out of range"),
    ("3000", -3, IndexError, "index out of range"),
    ("3000", 2**64, IndexError, "cannot fit 'int' into an index-sized integer"),
    ("04887FFFFFFFFFFFFFF6", 0, OverflowError, "Python int too large to convert to C ssize_t"),
    ("0489010000000000000000", 0, OverflowError, "Python int too large to convert to C ssize_t"),
    ("04FF" + "FF" * 127, 0, OverflowError, "Python int too large to convert to C ssize_t"),
])
def test_read_tlv_errors(hex_data, i, error, message):
    with pytest.raises(error) as info:
        dk._read_tlv(bytes.fromhex(hex_data), i)
    assert str(info.value) == message


@pytest.mark.parametrize("length, hex_octets", [
    (0, "00"), (127, "7F"), (128, "8180"), (255, "81FF"), (256, "820100"), (65535, "82FFFF"), (65536, "83010000"),
    (2**1008 - 1, "FE" + "FF" * 126),
])
def test_der_len(length, hex_octets):
    assert dk._der_len(length) == bytes.fromhex(hex_octets)


@pytest.mark.parametrize("call, message", [
    (lambda: dk._der_len(-1), "bytes must be in range(0, 256)"),
    (lambda: dk._der_len(2**1008), "Length too large for DER"),  # beyond 126 length octets
    (lambda: dk._der_tlv(256, b""), "bytes must be in range(0, 256)"),
    (lambda: dk._der_tlv(-1, b""), "bytes must be in range(0, 256)"),
])
def test_der_writer_errors(call, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        call()


def test_der_tlv_and_pem_armor():
    assert dk._der_tlv(0x04, bytes(200))[:3] == b"\x04\x81\xc8" and dk._der_tlv(0x30, b"") == b"\x30\x00"
    assert dk._pem_armor("PUBLIC KEY", b"") == "-----BEGIN PUBLIC KEY-----\n\n-----END PUBLIC KEY-----\n"
    assert dk._pem_armor("X", bytes(48)).split("\n")[1:-2] == ["A" * 64]
    assert [len(line) for line in dk._pem_armor("é", bytes(91)).split("\n")] == [17, 64, 60, 15, 0]


def test_base64url():
    assert dk._b64u(b"\xff") == "_w" and dk._b64u_decode("_w") == b"\xff" == dk._b64u_decode("_w==")
    assert dk._b64u(b"") == "" and dk._b64u_decode("") == b""
    assert [len(dk._b64u(bytes(n))) for n in (32, 48, 66)] == [43, 64, 88]
    with pytest.raises(binascii.Error):
        dk._b64u_decode("AAAAA")
    with pytest.raises(ValueError, match="only ASCII"):
        dk._b64u_decode("é")


@pytest.mark.parametrize("hex_oid, result", [
    ("2A8648CE3D0201", [1, 2, 840, 10045, 2, 1]),
    ("2A8648CE3D030107", [1, 2, 840, 10045, 3, 1, 7]),
    ("00", [0, 0]), ("27", [0, 39]), ("28", [1, 0]), ("50", [2, 0]), ("7F", [2, 47]),
    ("8837", [2, 999]),                                 # a first subidentifier over several octets
    ("2A80018000", [1, 2, 1, 0]),
    ("", "Invalid OID"), ("2A86", "Invalid OID encoding"), ("88", "Invalid OID encoding"),
    ("2A80", "Invalid OID encoding"),                   # an unfinished subidentifier, even of value 0
])
def test_parse_oid(hex_oid, result):
    if isinstance(result, list):
        assert dk._parse_oid(bytes.fromhex(hex_oid)) == result
    else:
        with pytest.raises(ValueError) as info:
            dk._parse_oid(bytes.fromhex(hex_oid))
        assert str(info.value) == result


def test_curve_lookups():
    assert dk._curve_name_from_oid(P521) == "P-521" and dk._curve_size_from_name("P-384") == 48
    with pytest.raises(ValueError, match="^Unsupported EC curve$"):
        dk._curve_name_from_oid(dk.OID_EC_PUBLIC_KEY)
    with pytest.raises(KeyError) as info:
        dk._curve_size_from_name("P-999")
    assert info.value.args == ("P-999",)

# ---------------------------------------------------------------------------
# Public keys


def test_public_key_round_trip_keeps_members_and_order():
    pem = dk.jwk_public_key_to_pem(dict(JWK, kid="k", use="sig", d="ignored"))
    assert pem == dk.jwk_to_pem(JWK) and dk.pem_public_key_to_der(pem) == spki()
    assert list(dk.der_spki_ec_to_jwk(spki(), kid="k").items()) == list(JWK.items()) + [("kid", "k")]
    assert dk.der_spki_ec_to_jwk(spki(), kid="") == JWK == dk.der_spki_ec_to_jwk(spki())
    assert dk.jwk_public_key_to_pem(PRIVATE_JWK) == pem


@pytest.mark.parametrize("text", [
    "junk\n{pem}more\n", "{crlf}", "-----BEGIN PUBLIC KEY-----{body}-----END PUBLIC KEY-----",
    "-----BEGIN PUBLIC KEY-----\n \t{body}\u2003\n-----END PUBLIC KEY-----\n{pem}",
])
def test_pem_public_key_to_der_finds_the_first_block(text):
    pem = dk.jwk_public_key_to_pem(JWK)
    body = pem.split("\n", 1)[1].rsplit("-----END", 1)[0].replace("\n", "")
    assert dk.pem_public_key_to_der(text.format(pem=pem, crlf=pem.replace("\n", "\r\n"), body=body)) == spki()


@pytest.mark.parametrize("der, error, message", [
    (spki() + b"\x00", ValueError, "Invalid DER SPKI"),
    (spki()[:-1], ValueError, "Invalid DER SPKI"),
    (b"\x31" + spki()[1:], ValueError, "Invalid DER SPKI"),
    (tlv(0x30, tlv(0x02, b"\x00"), tlv(0x03, b"\x00")), ValueError, "Invalid algorithm identifier"),
    (spki(tail=tlv(0x05)), ValueError, "Invalid subjectPublicKey BIT STRING"),
    (tlv(0x30, tlv(0x30, tlv(0x06, dk.OID_EC_PUBLIC_KEY), tlv(0x06, P256)), tlv(0x04, b"\x00")), ValueError,
     "Invalid subjectPublicKey BIT STRING"),
    (tlv(0x30, tlv(0x30, tlv(0x06, bytes.fromhex("2A864886F70D010101")), tlv(0x05)), tlv(0x03, b"\x00")),
     ValueError, "Invalid algorithm OIDs"),                                         # RSA: OID and NULL
    (tlv(0x30, tlv(0x30, tlv(0x06, dk.OID_EC_PUBLIC_KEY), tlv(0x30)), tlv(0x03, b"\x00")), ValueError,
     "Invalid algorithm OIDs"),                                                     # explicit parameters
    (spki(alg=(dk.OID_EC_PUBLIC_KEY, P256, P256)), ValueError, "Invalid algorithm OIDs"),
    (spki(alg=(dk.OID_EC_PUBLIC_KEY,)), IndexError, "index out of range"),
    (spki(alg=(P256, P256)), ValueError, "Not an EC public key"),
    (spki(alg=(dk.OID_EC_PUBLIC_KEY, SECP256K1)), ValueError, "Unsupported EC curve"),
    (spki(bits=b""), ValueError, "Invalid BIT STRING"),
    (spki(bits=b"\x01\x04" + X + Y), ValueError, "Invalid BIT STRING"),
    (spki(bits=b"\x00\x02" + X), ValueError, "Only uncompressed EC points are supported"),
    (spki(bits=b"\x00\x05" + X + Y), ValueError, "Only uncompressed EC points are supported"),
    (spki(bits=b"\x00\x04" + X + Y + b"\x00"), ValueError, "Only uncompressed EC points are supported"),
    (b"", IndexError, "index out of range"),
])
def test_der_spki_ec_to_jwk_errors(der, error, message):
    with pytest.raises(error) as info:
        dk.der_spki_ec_to_jwk(der)
    assert type(info.value) is error and str(info.value) == message


class AlwaysEqual(str):
    def __ne__(self, other):
        return False


@pytest.mark.parametrize("change, error, message", [
    ({"kty": "ec"}, ValueError, "Only EC JWK is supported"),
    ({"kty": None}, ValueError, "Only EC JWK is supported"),
    ({"crv": "P-999"}, ValueError, "Unsupported EC curve"),
    ({"crv": None}, ValueError, "Unsupported EC curve"),
    ({"crv": ["P-256"]}, TypeError, "unhashable type: 'list'"),
    ({"y": None}, ValueError, "JWK must contain x and y"),
    ({"x": b64u(X[1:])}, ValueError, "Invalid EC coordinate size for curve"),
    ({"y": b64u(Y + b"\x00")}, ValueError, "Invalid EC coordinate size for curve"),
    ({"x": 5}, TypeError, "_b64u_decode() argument 's' must be str, not int"),
    ({"x": AlwaysEqual("AA")}, TypeError, "_b64u_decode() argument 's' must be str, not AlwaysEqual"),
    ({"x": "A" * 5}, binascii.Error, None),
])
def test_jwk_public_key_to_pem_errors(change, error, message):
    jwk = {k: v for k, v in dict(JWK, **change).items() if v is not None}
    with pytest.raises(error) as info:
        dk.jwk_public_key_to_pem(jwk)
    assert message is None or str(info.value) == message


def test_jwk_members_are_compared_as_python_compares():
    assert dk.jwk_public_key_to_pem(dict(JWK, kty=AlwaysEqual("anything"))) == dk.jwk_public_key_to_pem(JWK)

# ---------------------------------------------------------------------------
# Private keys


def pem(label, der):
    return dk._pem_armor(label, der)


@pytest.mark.parametrize("text", [
    pem("EC PARAMETERS", tlv(0x06, P256)) + pem("EC PRIVATE KEY", sec1()),
    "x" + pem("EC PRIVATE KEY", sec1()).replace("\n", "\r\n\t ") + pem("PRIVATE KEY", b"other"),
    "-----BEGIN PRIVATE KEY-----" + pem("EC PRIVATE KEY", sec1()),
])
def test_pem_private_key_to_der_finds_the_first_matching_block(text):
    assert dk.pem_private_key_to_der(text) == sec1()


@pytest.mark.parametrize("text", [
    "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END EC PRIVATE KEY-----\n",
    pem("ENCRYPTED PRIVATE KEY", b"x"), pem("RSA PRIVATE KEY", b"x"), pem("PUBLIC KEY", spki()), "",
])
def test_pem_private_key_to_der_refuses_other_blocks(text):
    with pytest.raises(ValueError, match="^PEM does not contain a supported private key block$"):
        dk.pem_private_key_to_der(text)


POINT_BEFORE_CURVE = sec1(fields=[tlv(0xA1, tlv(0x03, b"\x00\x04" + X + Y)), tlv(0xA0, tlv(0x06, P256))])


@pytest.mark.parametrize("der, curve, expected", [
    (sec1(), None, PRIVATE_JWK),
    (sec1(point=b"\x02" + X), None, {"kty": "EC", "crv": "P-256", "d": b64u(D)}),       # compressed: skipped
    (POINT_BEFORE_CURVE, None, {"kty": "EC", "crv": "P-256", "d": b64u(D)}),
    (POINT_BEFORE_CURVE, "P-256", PRIVATE_JWK),
    (sec1(params=None), "P-256", PRIVATE_JWK),
    (sec1(d=D[1:]), None, PRIVATE_JWK),                                                   # left-filled scalar
    (sec1(d=b""), None, dict(PRIVATE_JWK, d=b64u(bytes(32)))),
    (sec1(version=b"\x00\x01", fields=[tlv(0xA2, b"?"), tlv(0xA0, tlv(0x06, P256)), tlv(0xA0, tlv(0x06, P384))]),
     None, {"kty": "EC", "crv": "P-256", "d": b64u(D)}),                                # first curve wins
    (sec1(point=b"\x04" + X + Y[1:]), None, {"kty": "EC", "crv": "P-256", "d": b64u(D)}),
])
def test_sec1_reader(der, curve, expected):
    jwk = dk._der_ec_private_key_to_jwk_sec1(der, curve_name=curve)
    assert jwk == expected and list(jwk) == list(expected)
    if curve:
        assert dk.der_ec_private_key_to_jwk(pkcs8(der)) == expected


@pytest.mark.parametrize("der, error, message", [
    (sec1() + b"\x00", ValueError, "Invalid EC private key DER"),
    (sec1(version=b"\x00"), ValueError, "Invalid EC private key version"),
    (tlv(0x30, tlv(0x04, D)), ValueError, "Invalid EC private key version"),
    (tlv(0x30, tlv(0x02, b"\x01"), tlv(0x03, D)), ValueError, "Invalid EC private key scalar"),
    (tlv(0x30, tlv(0x02, b"\x01"), b"\x04\x21" + D), ValueError, "Invalid EC private key scalar"),  # runs past
    (sec1(fields=[tlv(0xA0, tlv(0x30))]), ValueError, "Invalid EC private key curve params"),
    (sec1(fields=[tlv(0xA0, tlv(0x06, P256), tlv(0x05))]), ValueError, "Invalid EC private key curve params"),
    (sec1(params=SECP256K1), ValueError, "Unsupported EC curve"),
    (sec1(params=None), ValueError, "Curve information missing from EC private key"),
    (sec1(d=b"\x01" + D), ValueError, "Invalid private key size"),
    (sec1(fields=[tlv(0xA1)]), IndexError, "index out of range"),
    (b"\x30\x00", IndexError, "index out of range"),
])
def test_private_key_reading_errors(der, error, message):
    for read in (dk._der_ec_private_key_to_jwk_sec1, dk.der_ec_private_key_to_jwk):
        with pytest.raises(error) as info:
            read(der)
        assert str(info.value) == message


@pytest.mark.parametrize("der, message", [
    (pkcs8(sec1(version=b"\x00")), "Invalid EC private key version"),             # inner defect: SEC1 of all
    (pkcs8(sec1(version=b"\x00"), version=b"\x01"), "Invalid EC private key scalar"),
    (pkcs8(sec1(), curve=SECP256K1), "Invalid EC private key version"),
    (tlv(0x30, tlv(0x02, b"\x00"), tlv(0x30, tlv(0x06, dk.OID_EC_PUBLIC_KEY), tlv(0x06, P256)), tlv(0x03, sec1())),
     "Invalid EC private key version"),
])
def test_failed_pkcs8_attempt_reports_the_sec1_reading(der, message):
    with pytest.raises(ValueError, match=f"^{message}$"):
        dk.der_ec_private_key_to_jwk(der)


def test_private_key_reading_details():
    assert dk.der_ec_private_key_to_jwk(pkcs8(sec1(params=P384))) == PRIVATE_JWK  # AlgorithmIdentifier wins
    jwk = dk.pem_private_key_to_jwk(pem("EC PRIVATE KEY", pkcs8(sec1())), kid="k")
    assert list(jwk.items()) == list(PRIVATE_JWK.items()) + [("kid", "k")]
    assert dk.pem_private_key_to_jwk(pem("PRIVATE KEY", sec1()), kid="") == PRIVATE_JWK
    with pytest.raises(KeyError):
        dk._der_ec_private_key_to_jwk_sec1(sec1(params=None), curve_name="P-999")


@pytest.mark.parametrize("crv, size, lengths", [("P-256", 32, (67, 138)), ("P-384", 48, (80, 185)),
                                                ("P-521", 66, (98, 241))])
def test_private_key_writer_lengths(crv, size, lengths):
    jwk = {"kty": "EC", "crv": crv, "d": b64u(bytes(size)), "x": b64u(bytes(size))}
    assert len(dk.pem_private_key_to_der(dk.jwk_private_key_to_pem(jwk))) == lengths[0]  # x without y: no point
    jwk["y"] = jwk["x"]
    assert len(dk.pem_private_key_to_der(dk.jwk_to_pem(jwk))) == lengths[1]


def test_private_key_writer_layout():
    der = dk.pem_private_key_to_der(dk.jwk_private_key_to_pem(dict(PRIVATE_JWK, kid="ignored")))
    assert der == bytes.fromhex("308187 020100 3013 06072A8648CE3D0201 06082A8648CE3D030107 046D 306B 020101 0420"
                                ) + D + bytes.fromhex("A144 034200 04") + X + Y


@pytest.mark.parametrize("change, error, message", [
    ({"kty": None, "crv": None}, ValueError, "Only EC JWK is supported"),
    ({"crv": "P-999", "d": None}, ValueError, "Unsupported EC curve"),
    ({"crv": {}}, TypeError, "unhashable type: 'dict'"),
    ({"d": None, "x": b64u(X[1:])}, ValueError, "JWK must contain d"),
    ({"d": b64u(D[1:]), "x": "!"}, ValueError, "Invalid private key size for curve"),
    ({"x": b64u(X + b"\x00")}, ValueError, "Invalid EC coordinate size for curve"),
    ({"d": 1}, TypeError, "_b64u_decode() argument 's' must be str, not int"),
])
def test_jwk_private_key_to_pem_errors(change, error, message):
    jwk = {k: v for k, v in dict(PRIVATE_JWK, **change).items() if v is not None}
    with pytest.raises(error) as info:
        dk.jwk_private_key_to_pem(jwk)
    assert str(info.value) == message


def test_jwk_to_pem_goes_by_the_presence_of_d():
    with pytest.raises(TypeError, match="_b64u_decode"):
        dk.jwk_to_pem(dict(JWK, d=None))
    assert dk.jwk_to_pem(JWK).startswith("-----BEGIN PUBLIC KEY-----\n")

# ---------------------------------------------------------------------------
# Globals resolved at call time


def test_read_tlv_is_looked_up_at_call_time(monkeypatch):
    calls, original = [], dk._read_tlv
    monkeypatch.setattr(dk, "_read_tlv", lambda data, i: calls.append((len(data), i)) or original(data, i))
    dk.der_spki_ec_to_jwk(spki())
    assert calls == [(91, 0), (89, 0), (89, 21), (19, 0), (19, 9)]


@pytest.mark.parametrize("result, message", [
    ((0x30, b""), "need more than 2 values to unpack"),
    ([0x30], "need more than 1 value to unpack"),
    ((0x30, b"", 2, 0), "too many values to unpack (expected 3)"),
])
def test_replaced_read_tlv_results_are_unpacked(monkeypatch, result, message):
    monkeypatch.setattr(dk, "_read_tlv", lambda data, i: result)
    for read in (dk.der_spki_ec_to_jwk, dk._der_ec_private_key_to_jwk_sec1):
        with pytest.raises(ValueError, match=re.escape(message)):
            read(b"\x30\x00")


def test_removed_helper_is_a_name_error(monkeypatch):
    monkeypatch.delattr(dk, "_b64u")
    with pytest.raises(NameError, match="name '_b64u' is not defined"):
        dk.der_spki_ec_to_jwk(spki())


def test_replaced_constants_and_helpers_take_effect(monkeypatch):
    monkeypatch.setattr(dk, "CURVES", {**dk.CURVES, SECP256K1: ("secp256k1", 32)})
    assert dk.der_spki_ec_to_jwk(spki(alg=(dk.OID_EC_PUBLIC_KEY, SECP256K1)))["crv"] == "secp256k1"
    monkeypatch.setattr(dk, "CURVES_BY_NAME", {"P-256": (SECP256K1, 32)})
    assert dk.pem_public_key_to_der(dk.jwk_public_key_to_pem(JWK)) == spki(alg=(dk.OID_EC_PUBLIC_KEY, SECP256K1))
    monkeypatch.setattr(dk, "OID_EC_PUBLIC_KEY", P256)
    with pytest.raises(ValueError, match="Not an EC public key"):
        dk.der_spki_ec_to_jwk(spki())
    monkeypatch.setattr(dk, "jwk_private_key_to_pem", lambda jwk: "replaced")
    assert dk.jwk_to_pem(PRIVATE_JWK) == "replaced"
    # A curve name that is not a str fails the SEC1 reader's argument check inside the PKCS#8 attempt.
    monkeypatch.setattr(dk, "_curve_name_from_oid", lambda oid: 5)
    with pytest.raises(ValueError, match="^Invalid EC private key version$"):
        dk.der_ec_private_key_to_jwk(pkcs8(sec1(params=None)))


def test_standard_modules_are_used_through_the_module(monkeypatch):
    calls = []

    def spy(module, name):
        def call(*args, **kwargs):
            calls.append((name, args, kwargs))
            return getattr(module, name)(*args, **kwargs)
        return call
    public, private = pem("PUBLIC KEY", b"\x01"), pem("EC PRIVATE KEY", b"\x02")
    monkeypatch.setattr(dk, "re", types.SimpleNamespace(search=spy(re, "search"), sub=spy(re, "sub"), S=re.S))
    monkeypatch.setattr(dk, "base64", types.SimpleNamespace(b64decode=spy(base64, "b64decode")))
    assert dk.pem_public_key_to_der(public) == b"\x01"
    assert [(name, args[0], kwargs) for name, args, kwargs in calls] == [
        ("search", "-----BEGIN PUBLIC KEY-----(.*?)-----END PUBLIC KEY-----", {"flags": re.S}),
        ("sub", r"\s+", {}), ("b64decode", "AQ==", {})]
    assert dk.pem_private_key_to_der(private) == b"\x02"
    assert calls[3][1][0] == r"-----BEGIN (PRIVATE KEY|EC PRIVATE KEY)-----(.*?)-----END \1-----"


class Interrupt(BaseException):
    pass


@pytest.mark.parametrize("raised, outcome", [(LookupError, PRIVATE_JWK), (Interrupt, Interrupt)])
def test_pkcs8_attempt_discards_only_exceptions(monkeypatch, raised, outcome):
    original, calls = dk._read_tlv, []

    def first_call_raises(data, i):
        calls.append(i)
        if len(calls) == 1:
            raise raised("from the PKCS#8 attempt")
        return original(data, i)
    monkeypatch.setattr(dk, "_read_tlv", first_call_raises)
    if outcome is Interrupt:
        with pytest.raises(Interrupt):
            dk.der_ec_private_key_to_jwk(sec1())
    else:
        assert dk.der_ec_private_key_to_jwk(sec1()) == outcome

# ---------------------------------------------------------------------------
# Malformed input and threads


@pytest.mark.parametrize("der", [spki(), sec1(), pkcs8(sec1()), pkcs8(sec1(d=bytes(66), params=P521,
                                                                           point=b"\x04" + bytes(132)), curve=P521)])
def test_every_truncation_and_extension_fails_cleanly(der):
    for variant in [der[:n] for n in range(len(der))] + [der + tail for tail in (b"\x00", b"\x30\x80", b"\xff" * 9)]:
        for read in (dk.der_spki_ec_to_jwk, dk.der_ec_private_key_to_jwk, dk._der_ec_private_key_to_jwk_sec1):
            with pytest.raises((ValueError, IndexError, OverflowError)):
                read(variant)


@pytest.mark.parametrize("body, outcome", [("", b""), ("A" * 4_000_000, ValueError), ("QUJD\u00e9", ValueError),
                                           ("QU\u2028JD", b"ABC")])
def test_pem_bodies(body, outcome):
    text = f"-----BEGIN PUBLIC KEY-----{body}-----END PUBLIC KEY-----"
    if isinstance(outcome, bytes):
        assert dk.pem_public_key_to_der(text) == outcome
    else:
        with pytest.raises(outcome):
            dk.der_spki_ec_to_jwk(dk.pem_public_key_to_der(text))


def test_concurrent_calls_agree():
    keys = [dict(PRIVATE_JWK, d=b64u(n.to_bytes(32, "big"))) for n in range(1, 200)]
    expected = [dk.pem_private_key_to_jwk(dk.jwk_to_pem(k)) for k in keys]
    results, errors = {}, []

    def work(n):
        try:
            results[n] = [dk.pem_private_key_to_jwk(dk.jwk_to_pem(k)) for k in keys]
        except Exception as exc:  # noqa: BLE001 - reported below
            errors.append(exc)
    threads = [threading.Thread(target=work, args=(n,)) for n in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert not errors and all(result == expected for result in results.values()) and len(results) == 8
