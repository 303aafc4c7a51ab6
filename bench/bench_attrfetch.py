"""Key paths: str_to_list on long paths against the same steps written plainly with the host's
regular expressions and str.replace (the definition of what a key path means), same input, same
keys (checked). The plain steps cost time at least quadratic in the number of keys, so the ratio is
taken on 2,000 keys; at 32,000 keys pelorin's own time is shown."""
from data import compare, figure, measure, measure_pair
from pelorin.utils.attrfetch import str_to_list
from reference import str_to_list as plain_steps


PATHS = {
    "bracketed keys with blanks": lambda n: "info" + "".join("[vrf%d unicast]" % i for i in range(n)),
    "plain words": lambda n: " ".join("w%d" % i for i in range(n)),
}


def main():
    print("str_to_list on long key paths (median [fastest-slowest])")
    for label, make in PATHS.items():
        small = make(2_000)
        ours, theirs = measure_pair(lambda: str_to_list(small), lambda: plain_steps(small), repeat=3)
        assert list(ours.result) == list(theirs.result)
        compare("%s, 2,000 keys" % label, ours, theirs, "plain steps")
        large = make(32_000)
        figure("%s, 32,000 keys" % label, measure(lambda: str_to_list(large), repeat=5),
               "pelorin only: the plain steps grow with the square of the keys")


if __name__ == "__main__":
    main()
