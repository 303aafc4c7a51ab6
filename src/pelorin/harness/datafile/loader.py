"""Stand-in: pelorin.harness.datafile.loader, the harness's datafile loaders."""

import yaml


class PtsdatafileLoader(object):
    """Loads a pts datafile: a YAML mapping from feature to its entry."""

    def load(self, datafile):
        with open(datafile) as handle:
            data = yaml.safe_load(handle)
        if data is None:
            return {}
        if not isinstance(data, dict):
            raise TypeError("A pts datafile must hold a mapping, not %s" % type(data).__name__)
        return data
