"""decodekey against a plain-Python model of its algorithms, and round trips.

The model below is the behaviour written as Python source. The native module
must give the same results, and the same exception types and messages, on
valid, mutated and random inputs, also when its helpers are replaced by the
model's own (which sends every internal call through Python).
"""

from __future__ import annotations

import base64
import functools
import inspect
import os
import re
import subprocess
import sys

import pytest
from hypothesis import HealthCheck, assume, given, settings, strategies as st

from quarlopro import decodekey

# ---------------------------------------------------------------------------
# The model

OID_EC_PUBLIC_KEY = bytes.fromhex("2A8648CE3D0201")
CURVES = {
    bytes.fromhex("2A8648CE3D030107"): ("P-256", 32),
    bytes.fromhex("2B81040022"): ("P-384", 48),
    bytes.fromhex("2B81040023"): ("P-521", 66),
}
CURVES_BY_NAME = {name: (oid, size) for oid, (name, size) in CURVES.items()}


def checked(fn):
    """Checks and converts arguments by their annotations, as the module's functions do."""
    signature = inspect.signature(fn)

    @functools.wraps(fn)
    def wrapper(*args, **kwargs):
        bound = signature.bind(*args, **kwargs)
        for name, value in bound.arguments.items():
            declared, _, or_none = fn.__annotations__[name].partition(" | ")
            if declared == "int":
                if type(value) is not int:
                    if not any(hasattr(type(value), m) for m in ("__index__", "__int__", "__float__")):
                        raise TypeError(f"{fn.__name__}() argument '{name}' must be int, not {type(value).__name__}")
                    bound.arguments[name] = int(value)
            elif type(value).__name__ != declared and not (or_none and value is None):
                given = "None" if value is None else type(value).__name__
                expected = declared + (" or None" if or_none else "")
                raise TypeError(f"{fn.__name__}() argument '{name}' must be {expected}, not {given}")
        return fn(*bound.args, **bound.kwargs)
    return wrapper


@checked
def _b64u(b: bytes) -> str:
    return base64.urlsafe_b64encode(b).rstrip(b"=").decode("ascii")


@checked
def _b64u_decode(s: str) -> bytes:
    s += "=" * ((-len(s)) % 4)
    return base64.urlsafe_b64decode(s)


@checked
def _read_tlv(data: bytes, i: int) -> tuple:
    tag = data[i]
    i += 1
    length = data[i]
    i += 1
    if length & 0x80:
        n = length & 0x7F
        length = int.from_bytes(data[i:i + n], "big")
        i += n
    if i + length > sys.maxsize:
        raise OverflowError("Python int too large to convert to C ssize_t")
    return tag, data[i:i + length], i + length


@checked
def der_spki_ec_to_jwk(der: bytes, kid: str | None = None) -> dict:
    tag, spki, i = _read_tlv(der, 0)
    if tag != 0x30 or i != len(der):
        raise ValueError("Invalid DER SPKI")
    tag, alg_seq, j = _read_tlv(spki, 0)
    if tag != 0x30:
        raise ValueError("Invalid algorithm identifier")
    tag, bitstr, j = _read_tlv(spki, j)
    if tag != 0x03 or j != len(spki):
        raise ValueError("Invalid subjectPublicKey BIT STRING")
    tag1, oid_alg, k = _read_tlv(alg_seq, 0)
    tag2, oid_curve, k = _read_tlv(alg_seq, k)
    if tag1 != 0x06 or tag2 != 0x06 or k != len(alg_seq):
        raise ValueError("Invalid algorithm OIDs")
    if oid_alg != OID_EC_PUBLIC_KEY:
        raise ValueError("Not an EC public key")
    if oid_curve not in CURVES:
        raise ValueError("Unsupported EC curve")
    crv, size = CURVES[oid_curve]
    if not bitstr or bitstr[0] != 0:
        raise ValueError("Invalid BIT STRING")
    point = bitstr[1:]
    if len(point) != 1 + 2 * size or point[0] != 0x04:
        raise ValueError("Only uncompressed EC points are supported")
    jwk = {"kty": "EC", "crv": crv, "x": _b64u(point[1:1 + size]), "y": _b64u(point[1 + size:])}
    if kid:
        jwk["kid"] = kid
    return jwk


@checked
def pem_public_key_to_der(pem_text: str) -> bytes:
    m = re.search("-----BEGIN PUBLIC KEY-----(.*?)-----END PUBLIC KEY-----", pem_text, flags=re.S)
    if not m:
        raise ValueError("PEM does not contain a BEGIN/END PUBLIC KEY block")
    return base64.b64decode(re.sub(r"\s+", "", m.group(1)))


@checked
def pem_private_key_to_der(pem_text: str) -> bytes:
    m = re.search(r"-----BEGIN (PRIVATE KEY|EC PRIVATE KEY)-----(.*?)-----END \1-----", pem_text, flags=re.S)
    if not m:
        raise ValueError("PEM does not contain a supported private key block")
    return base64.b64decode(re.sub(r"\s+", "", m.group(2)))


@checked
def _parse_oid(der_oid: bytes) -> list[int]:
    if not der_oid:
        raise ValueError("Invalid OID")
    arcs, value = [], 0
    for b in der_oid:
        value = (value << 7) | (b & 0x7F)
        if not b & 0x80:
            if arcs:
                arcs.append(value)
            else:
                first = min(value // 40, 2)
                arcs += [first, value - 40 * first]
            value = 0
    if der_oid[-1] & 0x80:
        raise ValueError("Invalid OID encoding")
    return arcs


@checked
def _curve_name_from_oid(oid_der: bytes) -> str:
    if oid_der not in CURVES:
        raise ValueError("Unsupported EC curve")
    return CURVES[oid_der][0]


@checked
def _curve_size_from_name(curve_name: str) -> int:
    return CURVES_BY_NAME[curve_name][1]


@checked
def _der_ec_private_key_to_jwk_sec1(ec_der: bytes, curve_name: str | None = None, kid: str | None = None) -> dict:
    tag, seq, end = _read_tlv(ec_der, 0)
    if tag != 0x30 or end != len(ec_der):
        raise ValueError("Invalid EC private key DER")
    tag, ver, i = _read_tlv(seq, 0)
    if tag != 0x02 or int.from_bytes(ver, "big") != 1:
        raise ValueError("Invalid EC private key version")
    tag, priv, i = _read_tlv(seq, i)
    if tag != 0x04 or i > len(seq):
        raise ValueError("Invalid EC private key scalar")
    x = y = None
    while i < len(seq):
        t_tag, t_val, i = _read_tlv(seq, i)
        if t_tag == 0xA0 and curve_name is None:
            oid_tag, oid_val, k = _read_tlv(t_val, 0)
            if oid_tag != 0x06 or k != len(t_val):
                raise ValueError("Invalid EC private key curve params")
            curve_name = _curve_name_from_oid(oid_val)
        elif t_tag == 0xA1:
            bit_tag, bit_val, k = _read_tlv(t_val, 0)
            if bit_tag == 0x03 and k == len(t_val) and bit_val and bit_val[0] == 0:
                point = bit_val[1:]
                if point and point[0] == 0x04 and curve_name is not None:
                    size = _curve_size_from_name(curve_name)
                    if len(point) == 1 + 2 * size:
                        x, y = point[1:1 + size], point[1 + size:]
    if curve_name is None:
        raise ValueError("Curve information missing from EC private key")
    size = _curve_size_from_name(curve_name)
    if len(priv) > size:
        raise ValueError("Invalid private key size")
    jwk = {"kty": "EC", "crv": curve_name, "d": _b64u(priv.rjust(size, b"\x00"))}
    if x is not None and y is not None:
        jwk["x"] = _b64u(x)
        jwk["y"] = _b64u(y)
    if kid:
        jwk["kid"] = kid
    return jwk


@checked
def der_ec_private_key_to_jwk(der: bytes, kid: str | None = None) -> dict:
    try:
        tag, seq, end = _read_tlv(der, 0)
        if tag == 0x30 and end == len(der):
            tag, _, i = _read_tlv(seq, 0)
            if tag == 0x02:
                alg_tag, alg_val, i = _read_tlv(seq, i)
                if alg_tag == 0x30:
                    oid_tag, oid_alg, j = _read_tlv(alg_val, 0)
                    oid2_tag, oid_curve, j = _read_tlv(alg_val, j)
                    if oid_tag == 0x06 and oid2_tag == 0x06 and j == len(alg_val) and oid_alg == OID_EC_PUBLIC_KEY:
                        curve_name = _curve_name_from_oid(oid_curve)
                        pk_tag, pk_val, _ = _read_tlv(seq, i)
                        if pk_tag == 0x04:
                            return _der_ec_private_key_to_jwk_sec1(pk_val, curve_name=curve_name, kid=kid)
    except Exception:
        pass
    return _der_ec_private_key_to_jwk_sec1(der, curve_name=None, kid=kid)


@checked
def pem_private_key_to_jwk(pem_text: str, kid: str | None = None) -> dict:
    return der_ec_private_key_to_jwk(pem_private_key_to_der(pem_text), kid=kid)


@checked
def _der_len(length: int) -> bytes:
    if length < 0x80:
        return bytes([length])
    n = (length.bit_length() + 7) // 8
    if n > 126:
        raise ValueError("Length too large for DER")
    return bytes([0x80 | n]) + length.to_bytes(n, "big")


@checked
def _der_tlv(tag: int, value: bytes) -> bytes:
    return bytes([tag]) + _der_len(len(value)) + value


@checked
def _pem_armor(label: str, der: bytes) -> str:
    b64 = base64.b64encode(der).decode("ascii")
    lines = [b64[i:i + 64] for i in range(0, len(b64), 64)]
    return "-----BEGIN " + label + "-----\n" + "\n".join(lines) + "\n-----END " + label + "-----\n"


@checked
def jwk_public_key_to_pem(jwk: dict) -> str:
    if jwk.get("kty") != "EC":
        raise ValueError("Only EC JWK is supported")
    crv = jwk.get("crv")
    if crv not in CURVES_BY_NAME:
        raise ValueError("Unsupported EC curve")
    if "x" not in jwk or "y" not in jwk:
        raise ValueError("JWK must contain x and y")
    curve_oid, size = CURVES_BY_NAME[crv]
    x = _b64u_decode(jwk["x"])
    y = _b64u_decode(jwk["y"])
    if len(x) != size or len(y) != size:
        raise ValueError("Invalid EC coordinate size for curve")
    alg_id = _der_tlv(0x30, _der_tlv(0x06, OID_EC_PUBLIC_KEY) + _der_tlv(0x06, curve_oid))
    spki = _der_tlv(0x30, alg_id + _der_tlv(0x03, b"\x00" + b"\x04" + x + y))
    return _pem_armor("PUBLIC KEY", spki)


@checked
def jwk_private_key_to_pem(jwk: dict) -> str:
    if jwk.get("kty") != "EC":
        raise ValueError("Only EC JWK is supported")
    crv = jwk.get("crv")
    if crv not in CURVES_BY_NAME:
        raise ValueError("Unsupported EC curve")
    if "d" not in jwk:
        raise ValueError("JWK must contain d")
    curve_oid, size = CURVES_BY_NAME[crv]
    d = _b64u_decode(jwk["d"])
    if len(d) != size:
        raise ValueError("Invalid private key size for curve")
    ec_key = _der_tlv(0x30, _der_tlv(0x02, b"\x01") + _der_tlv(0x04, d))
    if "x" in jwk and "y" in jwk:
        x = _b64u_decode(jwk["x"])
        y = _b64u_decode(jwk["y"])
        if len(x) != size or len(y) != size:
            raise ValueError("Invalid EC coordinate size for curve")
        point = b"\x04" + x + y
        ec_key = _der_tlv(0x30, _der_tlv(0x02, b"\x01") + _der_tlv(0x04, d)
                          + _der_tlv(0xA1, _der_tlv(0x03, b"\x00" + point)))
    alg_id = _der_tlv(0x30, _der_tlv(0x06, OID_EC_PUBLIC_KEY) + _der_tlv(0x06, curve_oid))
    pkcs8 = _der_tlv(0x30, _der_tlv(0x02, b"\x00") + alg_id + _der_tlv(0x04, ec_key))
    return _pem_armor("PRIVATE KEY", pkcs8)


@checked
def jwk_to_pem(jwk: dict) -> str:
    return jwk_private_key_to_pem(jwk) if "d" in jwk else jwk_public_key_to_pem(jwk)


MODEL = sys.modules[__name__]
FUNCTIONS = [name for name, value in vars(MODEL).items() if getattr(value, "__wrapped__", None)]
HELPERS = ["_b64u", "_b64u_decode", "_read_tlv", "_curve_name_from_oid", "_curve_size_from_name",
           "_der_ec_private_key_to_jwk_sec1", "der_ec_private_key_to_jwk", "pem_private_key_to_der",
           "_der_len", "_der_tlv", "_pem_armor", "jwk_public_key_to_pem", "jwk_private_key_to_pem"]

# ---------------------------------------------------------------------------
# Inputs


def outcome(fn, *args, **kwargs):
    try:
        return "ok", fn(*args, **kwargs)
    except Exception as exc:  # noqa: BLE001 - the exception is the result compared
        return type(exc), str(exc)


def same(name, *args, **kwargs):
    native = outcome(getattr(decodekey, name), *args, **kwargs)
    model = outcome(getattr(MODEL, name), *args, **kwargs)
    assert native == model
    if native[0] == "ok" and isinstance(native[1], dict):
        assert list(native[1]) == list(model[1])  # member order


curves = st.sampled_from(sorted(CURVES_BY_NAME))


@st.composite
def key_material(draw):
    """(crv, d, x, y) with leading zero bytes often enough to matter."""
    crv = draw(curves)
    size = CURVES_BY_NAME[crv][1]
    field = st.binary(min_size=size, max_size=size) | st.binary(min_size=0, max_size=3).map(
        lambda head: head.rjust(size, b"\x00"))
    return crv, draw(field), draw(field), draw(field)


def encode(node):
    """DER of a tree of (tag, bytes or children[, length form]) nodes. The form
    "long" writes a non-minimal length; "overrun" declares one octet more than
    the element holds."""
    tag, body, *form = node
    content = body if isinstance(body, bytes) else b"".join(encode(child) for child in body)
    if form == ["long"] and len(content) < 256:
        return bytes([tag, 0x81, len(content)]) + content
    return bytes([tag]) + _der_len(len(content) + (form == ["overrun"])) + content


def key_trees(crv, d, x, y):
    oid = CURVES_BY_NAME[crv][0]
    alg = (0x30, [(0x06, OID_EC_PUBLIC_KEY), (0x06, oid)])
    bits = (0x03, b"\x00\x04" + x + y)
    sec1 = (0x30, [(0x02, b"\x01"), (0x04, d), (0xA0, [(0x06, oid)]), (0xA1, [bits])])
    inner = (0x30, [(0x02, b"\x01"), (0x04, d), (0xA1, [bits])])
    bare = (0x30, [(0x02, b"\x01"), (0x04, d)])
    return [(0x30, [alg, bits]), sec1, bare, *((0x30, [(0x02, b"\x00"), alg, (0x04, [key])]) for key in (inner, bare))]


TAGS = [0x02, 0x03, 0x04, 0x05, 0x06, 0x30, 0xA0, 0xA1, 0xA2, 0x1F]
VALUES = [*CURVES, OID_EC_PUBLIC_KEY, bytes.fromhex("2B8104000A"), b"", b"\x00", b"\x01", b"\x02", b"\x00\x01",
          b"\x01\x00"]


def nodes(tree):
    yield tree
    if not isinstance(tree[1], bytes):
        for child in tree[1]:
            yield from nodes(child)


@st.composite
def mutated_node(draw, node):
    """One node with its tag, value, children or length form changed."""
    tag, body = node[:2]
    change = draw(st.sampled_from(["tag", "value", "drop", "repeat", "insert", "reverse", "long", "overrun"]))
    if change == "tag":
        return draw(st.sampled_from(TAGS)), body
    if change in ("long", "overrun"):
        return tag, body, change
    if isinstance(body, bytes):
        return tag, draw(st.sampled_from([body[:-1], body + b"\x00", body[:1] + b"\x02" + body[2:], body[1:],
                                          b"\x01" + body[1:], *VALUES]))
    children = list(body)
    if change == "drop" and children:
        del children[draw(st.integers(0, len(children) - 1))]
    elif change == "repeat" and children:
        children.insert(draw(st.integers(0, len(children))), draw(st.sampled_from(children)))
    elif change == "insert":
        children.insert(draw(st.integers(0, len(children))), (draw(st.sampled_from(TAGS)), draw(st.sampled_from(VALUES))))
    else:
        children.reverse()
    return tag, children


@st.composite
def mutated_tree(draw, tree):
    """The tree with one node changed."""
    target = draw(st.sampled_from(list(nodes(tree))))

    def rebuild(node):
        if node is target:
            return draw(mutated_node(node))
        return node if isinstance(node[1], bytes) else (node[0], [rebuild(child) for child in node[1]], *node[2:])
    return rebuild(tree)


@st.composite
def key_ders(draw):
    """Valid SPKI, SEC1 and PKCS#8 encodings of random keys, each also with its
    structure changed in a few places."""
    tree = draw(st.sampled_from(key_trees(*draw(key_material()))))
    for _ in range(draw(st.integers(0, 2))):
        tree = draw(mutated_tree(tree))
    return encode(tree)


@st.composite
def mutated(draw, source):
    """An encoding with a few bytes changed, inserted, removed or cut off."""
    data = bytearray(draw(source))
    for _ in range(draw(st.integers(1, 3))):
        where = draw(st.integers(0, len(data)))
        byte = draw(st.sampled_from([0x00, 0x01, 0x04, 0x30, 0x7F, 0x80, 0x81, 0x88, 0xFF]) | st.integers(0, 255))
        action = draw(st.sampled_from(["set", "insert", "delete", "truncate"]))
        if action == "insert":
            data.insert(where, byte)
        elif action == "truncate":
            del data[where:]
        elif where < len(data):
            data[where:where + 1] = [byte] if action == "set" else []
    return bytes(data)


ders = key_ders() | mutated(key_ders()) | st.binary(max_size=40)
kids = st.none() | st.sampled_from(["", "k1", "clé"])

# ---------------------------------------------------------------------------
# Differential tests


def test_functions_are_defined_in_order_with_the_declared_signatures():
    # A fresh interpreter: tests that remove and restore attributes change the dict's order.
    names = subprocess.run([sys.executable, "-c", "from quarlopro import decodekey\nprint(*vars(decodekey))"],
                           env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)), capture_output=True, text=True,
                           check=True).stdout.split()
    assert [name for name in names if not name.startswith("__")] == ["base64", "re", "OID_EC_PUBLIC_KEY", "CURVES",
                                                                      "CURVES_BY_NAME", *FUNCTIONS]
    for name in FUNCTIONS:
        assert inspect.signature(getattr(decodekey, name)) == inspect.signature(getattr(MODEL, name)), name
        assert getattr(decodekey, name).__annotations__ == getattr(MODEL, name).__annotations__

READERS = ["der_spki_ec_to_jwk", "der_ec_private_key_to_jwk", "_der_ec_private_key_to_jwk_sec1"]


@settings(max_examples=400, suppress_health_check=[HealthCheck.too_slow])
@given(der=ders, kid=kids)
def test_readers_match_model(der, kid):
    for name in READERS:
        same(name, der, kid=kid)
    same("_der_ec_private_key_to_jwk_sec1", der, curve_name="P-384")


@settings(max_examples=300)
@given(data=mutated(key_ders()) | st.binary(max_size=12), i=st.integers(-20, 200) | st.sampled_from([2**63, -2**63 - 1]))
def test_read_tlv_matches_model(data, i):
    same("_read_tlv", data, i)


@given(value=st.integers(-300, 2**80) | st.sampled_from([2**1008 - 1, 2**1008, -2**70]))
def test_der_len_matches_model(value):
    same("_der_len", value)


@given(der_oid=st.binary(max_size=12))
def test_parse_oid_arcs_or_its_two_errors(der_oid):
    native = outcome(decodekey._parse_oid, der_oid)
    assert native == outcome(_parse_oid, der_oid)
    assert native[0] == "ok" or native in {(ValueError, "Invalid OID"), (ValueError, "Invalid OID encoding")}


def encode_arcs(arcs):
    def base128(value):
        out = [value & 0x7F]
        while value := value >> 7:
            out.append(0x80 | (value & 0x7F))
        return bytes(reversed(out))
    return base128(40 * arcs[0] + arcs[1]) + b"".join(base128(a) for a in arcs[2:])


@given(first=st.integers(0, 2), second=st.integers(0, 2**70), rest=st.lists(st.integers(0, 2**70), max_size=5))
def test_parse_oid_decodes_what_x690_encodes(first, second, rest):
    assume(first == 2 or second < 40)
    assert decodekey._parse_oid(encode_arcs([first, second, *rest])) == [first, second, *rest]


pem_pieces = st.sampled_from(["-----BEGIN PUBLIC KEY-----", "-----END PUBLIC KEY-----", "-----BEGIN PRIVATE KEY-----",
                              "-----END PRIVATE KEY-----", "-----BEGIN EC PRIVATE KEY-----",
                              "-----END EC PRIVATE KEY-----", "MFkw", "AAAA", "QQ==", "\n", "\r\n", " \t", "\u2003",
                              "é", "!", "=", ""])


@settings(max_examples=300)
@given(text=st.lists(pem_pieces, max_size=8).map("".join), kid=kids)
def test_pem_readers_match_model(text, kid):
    same("pem_public_key_to_der", text)
    same("pem_private_key_to_der", text)
    same("pem_private_key_to_jwk", text, kid=kid)


members = st.sampled_from(["", "AA", "AAA", "A", "_w", "!!", "é", 1, None, b"AA"]) | key_material().map(
    lambda m: _b64u(m[1])) | key_material().map(lambda m: _b64u(m[1][1:]))


@settings(max_examples=400)
@given(kty=st.sampled_from(["EC", "ec", None, 1]), crv=st.sampled_from(["P-256", "P-384", "P-521", "P-999", None, 5]),
       fields=st.dictionaries(st.sampled_from(["d", "x", "y", "kid", "use"]), members))
def test_jwk_writers_match_model(kty, crv, fields):
    jwk = dict(fields)
    if kty is not None:
        jwk["kty"] = kty
    if crv is not None:
        jwk["crv"] = crv
    for name in ("jwk_public_key_to_pem", "jwk_private_key_to_pem", "jwk_to_pem"):
        same(name, jwk)


@given(data=st.data())
def test_model_helpers_taking_the_place_of_native_ones(data):
    """Each helper replaced by the model's: the calls go through Python, with the same outcome."""
    name = data.draw(st.sampled_from(HELPERS))
    der = data.draw(ders)
    crv, d, x, y = data.draw(key_material())
    jwk = {"kty": "EC", "crv": crv, "d": _b64u(d), "x": _b64u(x), "y": _b64u(y)}
    original = getattr(decodekey, name)
    setattr(decodekey, name, getattr(MODEL, name))
    try:
        for reader in READERS:
            same(reader, der, kid="k")
        same("jwk_to_pem", jwk)
        same("jwk_to_pem", {k: v for k, v in jwk.items() if k != "d"})
        same("pem_private_key_to_jwk", jwk_to_pem(jwk))
    finally:
        setattr(decodekey, name, original)

# ---------------------------------------------------------------------------
# Round trips


@given(material=key_material(), private=st.booleans(), with_point=st.booleans())
def test_jwk_to_pem_to_jwk_is_identity(material, private, with_point):
    crv, d, x, y = material
    jwk = {"kty": "EC", "crv": crv}
    if private:
        jwk["d"] = _b64u(d)
    if with_point or not private:
        jwk.update(x=_b64u(x), y=_b64u(y))
    pem = decodekey.jwk_to_pem(jwk)
    back = (decodekey.pem_private_key_to_jwk(pem) if private
            else decodekey.der_spki_ec_to_jwk(decodekey.pem_public_key_to_der(pem)))
    assert back == jwk and list(back) == list(jwk)
    assert decodekey.jwk_to_pem(back) == pem


LENGTH_BOUNDARIES = [0, 1, 127, 128, 129, 255, 256, 257, 65535, 65536, 65537]


@given(length=st.sampled_from(LENGTH_BOUNDARIES) | st.integers(0, 70000), tag=st.integers(0, 255),
       prefix=st.binary(max_size=3), suffix=st.binary(max_size=3))
def test_der_tlv_and_read_tlv_agree(length, tag, prefix, suffix):
    value = bytes(range(256)) * (length // 256) + bytes(range(length % 256))
    encoded = decodekey._der_tlv(tag, value)
    octets = 1 if length < 128 else 1 + (length.bit_length() + 7) // 8
    assert encoded[1:1 + octets] == decodekey._der_len(length) and len(encoded) == 1 + octets + length
    assert decodekey._read_tlv(prefix + encoded + suffix, len(prefix)) == (tag, value, len(prefix) + len(encoded))
