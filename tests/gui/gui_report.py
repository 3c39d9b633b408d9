"""The end of a GUI check: each failure, Pd's console when one failed, the count."""


def report(failures, checks, console):
    for f in failures:
        print("FAIL " + f)
    if failures:
        print(console)
    print(f"{checks - len(failures)} passed, {len(failures)} failed")
    return 1 if failures else 0
