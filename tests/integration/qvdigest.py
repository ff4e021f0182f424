"""Digest authentication from the client's side: the password-file line and
the Authorization header (qop=auth) that a client computes for a request."""

import hashlib


def md5hex(text):
    return hashlib.md5(text.encode("utf-8")).hexdigest()


def password_line(user, password, realm):
    """One line of a password file: user, realm and the hash of all three."""
    return "%s:%s:%s\n" % (user, realm, md5hex("%s:%s:%s" % (user, realm, password)))


def authorization(user, password, method, uri, nonce, realm, nc="00000001", cnonce="0a4f113b",
                  scheme="Digest", upper=False):
    """The whole header line; `upper` sends the response hash in capitals."""
    ha1 = md5hex("%s:%s:%s" % (user, realm, password))
    ha2 = md5hex("%s:%s" % (method, uri))
    response = md5hex("%s:%s:%s:%s:auth:%s" % (ha1, nonce, nc, cnonce, ha2))
    if upper:
        response = response.upper()
    return ('Authorization: %s username="%s", realm="%s", nonce="%s", uri="%s", qop=auth, '
            'nc=%s, cnonce="%s", response="%s"' % (scheme, user, realm, nonce, uri, nc, cnonce,
                                                   response))
