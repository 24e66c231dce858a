"""True RSA keys with one weakness each, made from their primes as the
weak generators made them, for the tests of what the export and the audit
say of them.  Each maker returns (p, q, e, d), d the inverse of e modulo
lcm(p - 1, q - 1)."""

import math
import secrets

SMALL_PRIMES = [p for p in range(3, 2000) if all(p % f for f in range(2, int(p ** 0.5) + 1))]


def is_prime(x):
    """Miller-Rabin to 40 random bases, after trial division."""
    if x < 2:
        return False
    for p in [2] + SMALL_PRIMES:
        if x % p == 0:
            return x == p
    r, s = x - 1, 0
    while r % 2 == 0:
        r, s = r // 2, s + 1
    for _ in range(40):
        y = pow(secrets.randbelow(x - 3) + 2, r, x)
        if y in (1, x - 1):
            continue
        for _ in range(s - 1):
            y = y * y % x
            if y == x - 1:
                break
        else:
            return False
    return True


def next_prime(x):
    x |= 1
    while not is_prime(x):
        x += 2
    return x


def random_prime(bits):
    return next_prime(secrets.randbits(bits) | 3 << (bits - 2))


def key(p, q, e=65537):
    d = pow(e, -1, math.lcm(p - 1, q - 1))
    return p, q, e, d


def fits(p, q, e):
    return p != q and math.gcd(e, math.lcm(p - 1, q - 1)) == 1


def key_with_e(e, bits=2048):
    """A clean key of `bits` bits with the exponent e."""
    while True:
        p, q = random_prime(bits - bits // 2), random_prime(bits // 2)
        if fits(p, q, e):
            return key(p, q, e)


def first_primes(count):
    primes = [2] + SMALL_PRIMES
    return primes[:count]


def roca_prime(bits, count):
    """k M + (65537^a mod M), M the product of the first `count` primes: the
    form of the generator with the ROCA fingerprint."""
    m = math.prod(first_primes(count))
    while True:
        p = secrets.randbits(bits - m.bit_length()) * m + pow(65537, secrets.randbits(64), m)
        if p.bit_length() == bits and is_prime(p):
            return p


def roca_key():
    """A 1024-bit key of the generator (71 primes in M at that size)."""
    while True:
        p, q = roca_prime(512, 71), roca_prime(512, 71)
        if (p * q).bit_length() == 1024:
            return key(p, q)


def wiener_key(bits=1024, d_bits=200):
    """A private exponent of d_bits, far below n^(1/4), and e its inverse."""
    p, q = random_prime(bits // 2), random_prime(bits // 2)
    phi = (p - 1) * (q - 1)
    while True:
        d = secrets.randbits(d_bits) | 1 << (d_bits - 1) | 1
        if math.gcd(d, phi) == 1:
            return p, q, pow(d, -1, phi), d


def round_key():
    """Primes 2^500 + a and 2^524 + b: n = f(2^500) for a small quadratic f."""
    return key(next_prime((1 << 500) + secrets.randbits(16)),
               next_prime((1 << 524) + secrets.randbits(16)))


def vanity_key(top, bits=1024, e=65537):
    """A key whose modulus begins with the bytes `top` on its byte
    boundaries: q chosen for p so that p q just passes them."""
    rest = bits - 8 * len(top)
    target = int.from_bytes(top, "big") << rest | secrets.randbits(rest)
    while True:
        p = random_prime(bits // 2)
        q = next_prime(-(-target // p))
        if fits(p, q, e):
            return key(p, q, e)


def close_key(gap, bits=1024):
    """Two primes about `gap` apart: Fermat's method factors n at once."""
    p = random_prime(bits // 2)
    return key(p, next_prime(p + gap))
