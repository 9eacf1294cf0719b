"""decodekey against its plain-Python model (reference/key_model.py), and
round trips.

The native module must give the same results, and the same exception types
and messages, on valid, mutated and random inputs, also when its helpers are
replaced by the model's own (which sends every internal call through Python).
"""

from __future__ import annotations

import inspect
import os
import subprocess
import sys

from hypothesis import HealthCheck, assume, given, settings, strategies as st

from quarlopro import decodekey
from reference import outcome
from reference.key_model import (CURVES, CURVES_BY_NAME, FUNCTIONS, HELPERS, MODEL, OID_EC_PUBLIC_KEY, _b64u,
                                 _der_len, _parse_oid, jwk_to_pem)

# ---------------------------------------------------------------------------
# Inputs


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
    assert native[0] == "ok" or native in {("raise", ValueError, "Invalid OID"),
                                           ("raise", ValueError, "Invalid OID encoding")}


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
