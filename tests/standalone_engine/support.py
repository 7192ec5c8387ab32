"""Names the community-engine tests share."""


def answer(operation, *args):
    """The result, or the error's type and text (a lone surrogate has no UTF-8 digest)."""
    try:
        return operation(*args)
    except Exception as error:
        return type(error), str(error)
