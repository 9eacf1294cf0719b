"""The command handlers called directly: keygen/createKeypair, signJwt/sign
and showJwt, with their file handling and the refusals that protect the
private key."""

import argparse
import ast
import base64
import json
import os
import pathlib
import stat
import time

import jwt as pyjwt
import pytest

import quarlopro.keygen as keygen_module
import quarlopro.license as license_module
import quarlopro.sign as sign_module


def load_private(path):
    serialization = pytest.importorskip("cryptography.hazmat.primitives.serialization")
    return serialization.load_pem_private_key(path.read_bytes(), None)


def load_public(path):
    serialization = pytest.importorskip("cryptography.hazmat.primitives.serialization")
    return serialization.load_pem_public_key(path.read_bytes())


@pytest.fixture
def pair(tmp_path):
    """A key pair written by keygen."""
    private, public = tmp_path / "k.pem", tmp_path / "p.pem"
    keygen_module.keygen(argparse.Namespace(private=private, public=public))
    return private, public


def sign_args(payload, private, out, expires=None):
    return argparse.Namespace(payload=payload, private=private, jwt=out, expires=expires)


def decode(token, public):
    return pyjwt.decode(token, load_public(public), algorithms=["ES256"], options={"verify_exp": False})


# ---------------------------------------------------------------------------
# keygen


@pytest.mark.parametrize("umask", [0o000, 0o022, 0o077, 0o277])
def test_keygen_writes_a_matching_pair_with_a_private_file(tmp_path, umask):
    old = os.umask(umask)
    try:
        private, public = tmp_path / "k.pem", tmp_path / "p.pem"
        assert keygen_module.keygen(argparse.Namespace(private=private, public=public)) is None
    finally:
        os.umask(old)
    assert stat.S_IMODE(private.stat().st_mode) == 0o600
    assert stat.S_IMODE(public.stat().st_mode) == 0o666 & ~umask
    text = private.read_text()
    assert text.startswith("-----BEGIN PRIVATE KEY-----\n") and public.read_text().startswith("-----BEGIN PUBLIC KEY-----\n")
    der = base64.b64decode("".join(text.splitlines()[1:-1]))
    assert len(der) == 138
    key = load_private(private)
    ec = pytest.importorskip("cryptography.hazmat.primitives.asymmetric.ec")
    assert isinstance(key.curve, ec.SECP256R1)
    assert key.public_key().public_numbers() == load_public(public).public_numbers()


def test_keygen_replaces_files_and_tightens_an_existing_private_file(tmp_path, pair):
    private, public = pair
    first = private.read_bytes(), public.read_bytes()
    private.chmod(0o644)
    keygen_module.createKeypair(private, public)
    assert (private.read_bytes(), public.read_bytes()) != first
    assert stat.S_IMODE(private.stat().st_mode) == 0o600


def test_keygen_follows_a_dangling_link_to_the_private_file(tmp_path, pair):
    _, public = pair
    link, target = tmp_path / "link.pem", tmp_path / "target.pem"
    link.symlink_to(target)
    keygen_module.createKeypair(link, public)
    assert link.is_symlink() and stat.S_IMODE(target.stat().st_mode) == 0o600
    assert load_private(target).public_key().public_numbers() == load_public(public).public_numbers()


@pytest.mark.skipif(not hasattr(os, "geteuid") or os.geteuid() != 0, reason="needs root to hand a file to another user")
def test_keygen_refuses_someone_elses_file(tmp_path, pair):
    _, public = pair
    private = tmp_path / "theirs.pem"
    private.write_text("old\n")
    private.chmod(0o644)
    os.chown(private, 65534, 65534)
    before = public.read_bytes()
    with pytest.raises(ValueError, match="belongs to another user"):
        keygen_module.createKeypair(private, public)
    assert (private.read_text(), stat.S_IMODE(private.stat().st_mode), public.read_bytes()) == ("old\n", 0o644, before)


class SwappedPath(type(pathlib.Path())):
    """A path whose file an attacker replaces by a link to `victim` just
    before it is written by name (the window between a check and a write
    by path)."""

    victim = None

    def _swap(self):
        self.unlink()
        self.symlink_to(self.victim)

    def write_bytes(self, data):
        self._swap()
        return super().write_bytes(data)

    def write_text(self, data, *args, **kwargs):
        self._swap()
        return super().write_text(data, *args, **kwargs)


@pytest.mark.parametrize("which", ["private", "public", "token"])
def test_files_are_written_through_the_descriptor_that_was_checked(tmp_path, pair, which):
    victim = tmp_path / "victim"
    victim.write_text("precious\n")
    SwappedPath.victim = victim
    target = SwappedPath(tmp_path / "target")
    if which == "token":
        sign_module.signJwt(sign_args("{}", pair[0], target))
    else:
        keygen_module.createKeypair(*((target, tmp_path / "p2.pem") if which == "private" else (tmp_path / "k2.pem", target)))
    assert victim.read_text() == "precious\n" and not target.is_symlink()
    assert target.read_text().startswith("-----BEGIN" if which != "token" else "eyJ")


def test_keygen_leaves_the_mode_of_a_device(tmp_path, pair):
    _, public = pair
    device = tmp_path / "null"
    try:
        os.mknod(device, stat.S_IFCHR | 0o666, os.makedev(1, 3))
    except (PermissionError, AttributeError):
        pytest.skip("cannot create a device node here")
    device.chmod(0o666)
    keygen_module.createKeypair(device, public)
    assert stat.S_ISCHR(device.stat().st_mode) and stat.S_IMODE(device.stat().st_mode) == 0o666


@pytest.mark.parametrize("private, public, message", [
    (None, "p.pem", "--private"),
    ("k.pem", None, "--public"),
    (None, None, "--private"),
])
def test_keygen_names_a_missing_option(tmp_path, private, public, message):
    args = argparse.Namespace(private=private and tmp_path / private, public=public and tmp_path / public)
    with pytest.raises(ValueError, match=message):
        keygen_module.keygen(args)
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("how", ["same", "relative", "symlink", "hardlink"])
def test_keygen_refuses_one_file_for_both_keys(tmp_path, monkeypatch, how):
    monkeypatch.chdir(tmp_path)
    private = tmp_path / "k.pem"
    private.write_text("old key\n")
    public = {"same": private, "relative": pathlib.Path("./sub/../k.pem"), "symlink": tmp_path / "link.pem",
              "hardlink": tmp_path / "hard.pem"}[how]
    (tmp_path / "sub").mkdir()
    if how == "symlink":
        public.symlink_to(private)
    elif how == "hardlink":
        os.link(private, public)
    with pytest.raises(ValueError, match="two different files"):
        keygen_module.createKeypair(private, public)
    assert private.read_text() == "old key\n"


def test_create_keypair_writes_through_the_objects_it_is_given():
    class Sink:
        def __init__(self, log, name):
            self.log, self.name = log, name

        def write_bytes(self, data):
            self.log.append((self.name, data))

    log = []
    assert keygen_module.createKeypair(publicKeyPath=Sink(log, "public"), privateKeyPath=Sink(log, "private")) is None
    assert [name for name, _ in log] == ["private", "public"]
    serialization = pytest.importorskip("cryptography.hazmat.primitives.serialization")
    assert serialization.load_pem_private_key(log[0][1], None).public_key().public_numbers() == \
        serialization.load_pem_public_key(log[1][1]).public_numbers()


@pytest.mark.parametrize("private, public, error", [
    ("no/k.pem", "p.pem", FileNotFoundError),
    ("k.pem", "no/p.pem", FileNotFoundError),
    ("dir", "p.pem", IsADirectoryError),
    ("k.pem", "dir", IsADirectoryError),
])
@pytest.mark.parametrize("existing", [False, True])
def test_keygen_write_errors_leave_the_files_as_they_were(tmp_path, private, public, error, existing):
    # A bad name for either file is found before any key byte is written: an
    # existing private key survives a mistake in the public key's name.
    (tmp_path / "dir").mkdir()
    if existing:
        for name in ("k.pem", "p.pem"):
            (tmp_path / name).write_text(f"old {name}\n")
    before = {p.name: p.read_bytes() for p in tmp_path.iterdir() if p.is_file()}
    with pytest.raises(error) as raised:
        keygen_module.createKeypair(tmp_path / private, tmp_path / public)
    assert raised.value.filename == str(tmp_path / (public if "no/" in public or public == "dir" else private))
    assert {p.name: p.read_bytes() for p in tmp_path.iterdir() if p.is_file()} == before


# ---------------------------------------------------------------------------
# sign


@pytest.mark.parametrize("umask", [0o000, 0o277])
def test_sign_creates_owner_only_token_files(tmp_path, pair, umask):
    old = os.umask(umask)
    try:
        sign_module.signJwt(sign_args("{}", pair[0], tmp_path / "t.jwt"))
    finally:
        os.umask(old)
    assert stat.S_IMODE((tmp_path / "t.jwt").stat().st_mode) == 0o600


def test_sign_writes_exactly_the_token(tmp_path, pair):
    private, public = pair
    out = tmp_path / "t.jwt"
    token = sign_module.signJwt(sign_args('{"sub": "alice", "exp": 5}', private, out))
    assert out.read_text() == token and token.count(".") == 2 and "\n" not in token
    assert decode(token, public) == {"sub": "alice", "exp": 5}
    assert token.startswith("eyJhbGciOiJFUzI1NiIsInR5cCI6IkpXVCJ9.")
    assert sign_module.signJwt(sign_args('{"sub": "alice", "exp": 5}', private, out)) == token  # deterministic


@pytest.mark.parametrize("expires", [3600, 0, -60, 10.7])
def test_sign_stamps_times(tmp_path, pair, expires):
    private, public = pair
    before = int(time.time())
    token = sign_module.signJwt(sign_args('{"iat": 1, "nbf": 2, "exp": 3, "x": 1}', private, tmp_path / "t", expires))
    after = int(time.time())
    claims = decode(token, public)
    assert before <= claims["iat"] == claims["nbf"] <= after
    assert claims["exp"] == claims["iat"] + int(expires) and claims["x"] == 1


def test_sign_reads_payload_files(tmp_path, pair):
    private, public = pair
    (tmp_path / "claims.json").write_bytes(b'\xef\xbb\xbf{"sub": "b\xc3\xa9"}')
    token = sign_module.signJwt(sign_args(str(tmp_path / "claims.json"), private, tmp_path / "t"))
    assert decode(token, public) == {"sub": "bé"}


LONG_NOT_JSON = "{" + "x" * 300  # too long for a file name


@pytest.mark.parametrize("payload, content, error, message", [
    ("123", None, ValueError, "JWT payload must be a JSON object"),
    ('"text"', None, ValueError, "JWT payload must be a JSON object"),
    ("[1]", None, ValueError, "JWT payload must be a JSON object"),
    ("claims.json", b"[1, 2]", ValueError, "JWT payload must be a JSON object"),
    ("claims.json", b"", json.JSONDecodeError, "Expecting value"),
    ("claims.json", b"\xff\xfe\x00binary", UnicodeDecodeError, "utf-8"),
    ("no such file", None, ValueError, "payload must be a JSON object string or a path to a JSON file"),
    (".", None, IsADirectoryError, None),
    ("", None, ValueError, "payload must be a JSON object string or a path to a JSON file"),
    (LONG_NOT_JSON, None, ValueError, "payload must be a JSON object string or a path to a JSON file"),
])
def test_sign_payload_errors_write_nothing(tmp_path, pair, monkeypatch, payload, content, error, message):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "123").write_text('{"a": 1}')  # a valid JSON text is never taken as a file name
    if content is not None:
        (tmp_path / payload).write_bytes(content)
    with pytest.raises(error, match=message) as raised:
        sign_module.signJwt(sign_args(payload, pair[0], tmp_path / "t.jwt"))
    # Raised while the decoding error of the text is being handled:
    handled = payload in ("no such file", "claims.json", ".", "", LONG_NOT_JSON) and "JWT payload" not in (message or "")
    chain, context = [], raised.value.__context__
    while context is not None:
        chain.append(context)
        context = context.__context__
    assert any(isinstance(c, json.JSONDecodeError) and c.doc == payload for c in chain) == handled
    assert not (tmp_path / "t.jwt").exists()


@pytest.mark.parametrize("content, error", [
    (b"", ValueError), (b"\x00\x01\xff" * 1000, UnicodeDecodeError), (b"A" * 2_000_000, ValueError),
])
def test_sign_bad_key_files(tmp_path, content, error):
    (tmp_path / "k.pem").write_bytes(content)
    with pytest.raises(error):
        sign_module.signJwt(sign_args("{}", tmp_path / "k.pem", tmp_path / "t.jwt"))
    assert not (tmp_path / "t.jwt").exists()


def test_sign_accepts_sec1_keys_and_large_payloads(tmp_path):
    serialization = pytest.importorskip("cryptography.hazmat.primitives.serialization")
    ec = pytest.importorskip("cryptography.hazmat.primitives.asymmetric.ec")
    key = ec.generate_private_key(ec.SECP256R1())
    (tmp_path / "sec1.pem").write_bytes(key.private_bytes(serialization.Encoding.PEM,
                                                         serialization.PrivateFormat.TraditionalOpenSSL,
                                                         serialization.NoEncryption()))
    claims = {"blob": "x" * 1_000_000}
    token = sign_module.sign(claims, tmp_path / "sec1.pem")
    assert pyjwt.decode(token, key.public_key(), algorithms=["ES256"]) == claims


@pytest.mark.parametrize("how", ["same", "symlink"])
def test_sign_refuses_to_overwrite_the_private_key(tmp_path, pair, how):
    private, _ = pair
    before = private.read_bytes()
    out = private
    if how == "symlink":
        out = tmp_path / "t.jwt"
        out.symlink_to(private)
    with pytest.raises(ValueError, match="private key"):
        sign_module.signJwt(sign_args("{}", private, out))
    assert private.read_bytes() == before


@pytest.mark.parametrize("how", ["same", "relative", "symlink"])
def test_sign_refuses_to_overwrite_the_payload_file(tmp_path, pair, monkeypatch, how):
    monkeypatch.chdir(tmp_path)
    payload = tmp_path / "claims.json"
    payload.write_text('{"sub": "alice"}')
    out = {"same": payload, "relative": pathlib.Path("./claims.json"), "symlink": tmp_path / "t.jwt"}[how]
    if how == "symlink":
        out.symlink_to(payload)
    with pytest.raises(ValueError, match="refusing to overwrite the payload"):
        sign_module.signJwt(sign_args(str(payload), pair[0], out))
    assert payload.read_text() == '{"sub": "alice"}'
    # JSON text given directly names no file: any output is fine.
    assert sign_module.signJwt(sign_args('{"sub": "alice"}', pair[0], payload)).count(".") == 2


def test_sign_module_logger():
    assert sign_module.logger.name == sign_module.__file__


# ---------------------------------------------------------------------------
# show


def show(capsys, token_file, public=None):
    assert license_module.showJwt(argparse.Namespace(jwt=token_file, public=public)) is None
    return capsys.readouterr().out


def test_show_prints_claims_with_and_without_the_key(tmp_path, pair, capsys):
    private, public = pair
    sign_module.signJwt(sign_args('{"sub": "a", "n": [1, null]}', private, tmp_path / "t.jwt", 60))
    plain = show(capsys, tmp_path / "t.jwt")
    assert plain == show(capsys, tmp_path / "t.jwt", public)
    assert plain.count("\n") == 1 and "'n': [1, None], 'nbf': " in plain  # str() of the dict, not JSON
    assert ast.literal_eval(plain) == decode((tmp_path / "t.jwt").read_text(), public)


@pytest.mark.parametrize("claims", [{"s": "\xfb\xff?"}, {"x": "?>?"}, {"ab": 1}, {"abcd": "e"}])
def test_show_without_key_decodes_any_payload_segment(tmp_path, capsys, claims):
    payload = base64.urlsafe_b64encode(json.dumps(claims).encode()).rstrip(b"=").decode()
    (tmp_path / "t.jwt").write_text(f"e30.{payload}.sig")
    assert show(capsys, tmp_path / "t.jwt") == f"{claims}\n"


def test_show_refuses_bad_tokens_with_the_key(tmp_path, pair, capsys):
    private, public = pair
    ec = pytest.importorskip("cryptography.hazmat.primitives.asymmetric.ec")
    other = ec.generate_private_key(ec.SECP256R1())
    tokens = {
        "Invalid signature": pyjwt.encode({"sub": "a"}, other, algorithm="ES256"),
        "Token expired": sign_module.signJwt(sign_args("{}", private, tmp_path / "e.jwt", -3600)),
    }
    good = sign_module.signJwt(sign_args('{"sub": "a"}', private, tmp_path / "g.jwt"))
    header, _, signature = good.split(".")
    tokens.setdefault("Invalid signature (tampered)",
                      ".".join([header, base64.urlsafe_b64encode(b'{"sub":"b"}').rstrip(b"=").decode(), signature]))
    for message, token in tokens.items():
        (tmp_path / "t.jwt").write_text(token)
        show(capsys, tmp_path / "t.jwt")  # readable without the key
        with pytest.raises(ValueError, match=message.split(" (")[0]):
            license_module.showJwt(argparse.Namespace(jwt=tmp_path / "t.jwt", public=public))
        assert capsys.readouterr().out == ""


@pytest.mark.parametrize("content, error", [("no dots", IndexError), ("a.!!!!.c", json.JSONDecodeError)])
def test_show_malformed_tokens(tmp_path, content, error):
    (tmp_path / "t.jwt").write_text(content)
    with pytest.raises(error):
        license_module.showJwt(argparse.Namespace(jwt=tmp_path / "t.jwt", public=None))
