def _lvx_by_partition(df, step):
    return df.map_partitions(step)


def _lvx_whole(df, step):
    return dd.from_pandas(step(df.compute().reset_index(drop=True)), npartitions=max(1, df.npartitions))
