"""Run one Mirl plugin over every audio file in a folder on a Dask cluster, one table per file.

    python3 examples/python/corpus_dask.py FOLDER PLUGIN OUTPUT [SCHEDULER_ADDRESS]

Without a scheduler address a LocalCluster with one worker process per core is started. Each
task runs mirl.run_file in a worker process, so a slow file occupies one worker only; the
tables (pandas DataFrames: time, duration, label, one column per bin) come back to the client
keyed by the file's path relative to FOLDER.
"""

import os
import sys

import mirl


def audio_files(folder):
    """Every file under folder, sorted; libsndfile decides in the workers what is audio."""
    found = []
    for root, _dirs, files in os.walk(folder):
        for name in files:
            found.append(os.path.join(root, name))
    return sorted(found)


def table_for(path, plugin, output, options):
    """One file's features as a table; files that are not audio give None."""
    try:
        result = mirl.run_file(plugin, path, outputs=[output], **options)
    except ValueError as e:
        if "cannot open audio file" in str(e):
            return None
        raise
    return result[output].to_pandas()


def run_corpus(folder, plugin, output, client, **options):
    """{relative path: DataFrame} for every audio file under folder, computed on `client`."""
    paths = audio_files(folder)
    futures = client.map(table_for, paths, plugin=plugin, output=output, options=options,
                         pure=False)
    tables = client.gather(futures)
    return {os.path.relpath(p, folder): t for p, t in zip(paths, tables) if t is not None}


def main(argv):
    if len(argv) not in (4, 5):
        print(__doc__, file=sys.stderr)
        return 2
    from dask.distributed import Client, LocalCluster
    folder, plugin, output = argv[1:4]
    if len(argv) == 5:
        client = Client(argv[4])
    else:
        client = Client(LocalCluster(processes=True, threads_per_worker=1))
    with client:
        tables = run_corpus(folder, plugin, output, client)
    for name, table in tables.items():
        print("%s: %d features" % (name, len(table)))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
