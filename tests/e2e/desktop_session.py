"""Reading what tests/e2e/run-desktop-session records: the notifications shown in the session."""
import os
import re

_STRING = re.compile(r'^\s*string "(.*)"$')


def notifications(log_path=None):
    """Every Notify call so far, in order, as {"app_name", "icon", "summary", "body"} (one-line texts)."""
    path = log_path or os.environ["ZU_NOTIFY_LOG"]
    calls = []
    current = None
    with open(path, encoding="utf-8", errors="replace") as log:
        for line in log:
            if line.startswith("method call") and "member=Notify" in line:
                current = []
                calls.append(current)
            elif not line.startswith(" "):
                current = None
            elif current is not None and len(current) < 4:
                m = _STRING.match(line)
                if m:
                    current.append(m.group(1).replace('\\"', '"'))
    return [dict(zip(("app_name", "icon", "summary", "body"), c)) for c in calls if len(c) == 4]
