"""The caller context of quillorandex.reqscope in plain Python."""


class CallContext(dict):
    @classmethod
    def from_flask_request(cls, request):
        claims = request.environ.get("auth_token")
        user_email = user_id = None
        if claims:
            user_email = claims.get("email")
            user_id = claims.get("sub")
        context = {
            "auth_token": claims,
            "auth_token_raw": request.environ.get("auth_token_raw"),
            "user_email": user_email,
            "user_id": user_id,
        }
        body = request.get_json()
        if body and isinstance(body, dict):
            if "project_id" in body:
                context["project_id"] = body["project_id"]
            if "projectId" in body:
                context["project_id"] = body["projectId"]
        return cls(context)

    def push(self, **additions):
        entries = dict(self)
        entries.update(additions)
        return CallContext(entries)

    @property
    def user_unique_id(self):
        return self.get("user_email") or self.get("user_id")
