"""What an operation gives, as tests compare it with what the host gives."""


def result_or_error(operation, *args):
    """The result of operation(*args), or the type and text of the error it raised."""
    try:
        return operation(*args)
    except Exception as error:  # the type and text are what is compared
        return type(error), str(error)
